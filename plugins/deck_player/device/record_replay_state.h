#pragma once
// The record replay state of a device (mode 1): the record source, its download task and read
// loop, seeks, the track state of the file played, and the media-file tracks of play by path.
// Part of the record-replay player's state (member `replay`); the running and loading flags, the
// start and load counters and the pause value are the player's own.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct app_source;
struct obs_source;

namespace deck_player {

struct RecordTrackState {
  std::atomic<bool> multiTrack{false};
  std::atomic<bool> recorderFile{false};
  std::atomic<bool> standardMedia{false};
  std::atomic<bool> endReached{false};
  std::atomic<int32_t> seekChannel{0};
  std::atomic<int32_t> trackCount{4};
  std::atomic<int32_t> audioChannelCount{1};

  void Reset() {
    multiTrack = false;
    recorderFile = false;
    standardMedia = false;
    endReached = false;
    seekChannel = 0;
    trackCount = 4;
    audioChannelCount = 1;
  }
};

// What play by path keeps of a media-file track's source: its scene items and signal context.
struct MediaFileLink;

// One media-file track of play by path.
struct MediaFileTrack {
  obs_source* source = nullptr;
  int32_t position = -1;
  bool firstFrameSeen = false;
  bool ended = false;
  int32_t track = 0;
  std::shared_ptr<MediaFileLink> link;
};

struct RecordReplayState {
  app_source* source = nullptr;  // under the player's sourceMutex
  std::atomic<bool> readLoopRunning{false};
  std::atomic<bool> timeLineCache{false};
  std::atomic<bool> resync{false};
  // What the stopper wants of the record textures when it ends the read loop: a frame rendered
  // just before the loop saw the stop clears the preserve-renders byte, so the byte alone cannot
  // tell.
  std::atomic<bool> keepRendersOnStop{false};
  std::atomic<int32_t> seekRequest{-1};  // second, -1 none
  std::atomic<int32_t> pendingTimeLineChannel{0};
  std::atomic<int32_t> pendingTimeLineKey{0};
  RecordTrackState track;

  // The file being loaded and the file being played, under namesMutex.
  std::mutex namesMutex;
  std::string loadingFile;
  std::string currentFile;
  std::string playPath;  // play by path

  // Completion handles of the pool tasks, under taskMutex (the download task starts the read loop
  // too, and never takes the player's mutex).
  std::mutex taskMutex;
  std::shared_future<void> downloadTask;
  std::shared_future<void> readLoopTask;

  // Media-file tracks of play by path, under the player's mediaFileMutex.
  std::vector<MediaFileTrack> mediaTracks;
  std::string mediaFileName;
  bool mediaFilePlaying = false;
  bool mediaFileAudio = false;
  int32_t mediaEndedCount = 0;
  uint64_t mediaFileGeneration = 0;  // part of the source names: stale sources never match
};

}  // namespace deck_player
