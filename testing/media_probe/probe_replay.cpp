// media_probe card and timeline: a camera's memory-card replay or time-line segments through the
// P2P units into a source; frames, progress and load state as JSON lines.
#include "app_source.h"
#include "probe_common.h"

#include "client/client_connect.h"
#include "client/peer_client.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

// Replays a memory-card recording, time-line segments or network URLs through a source, with much
// the same polling loop for each. A pass calls `report`, which prints a status line only on change
// and remembers it in a `Status`, then reads frames and sleeps 5 ms when there were none. `loaded`
// tells whether the source is finished, in success or failure. The card and time-line commands own
// a camera client and give it back with `closeCamera` after destroying the source; the network
// command needs no client.
struct Status {
  // Starts at a value unlike ordinary progress, so the first `report` prints a line.
  uint32_t progress = ~0u;
  uint32_t loadState = ~0u;
  uint32_t duration = 0;
};

// A line whenever progress or load state changed; answers the status read.
app_source_status report(app_source *source, Status &last) {
  app_source_status s = {};
  app_source_info(source, &s);
  // A change of duration alone prints nothing; the new value appears with the next change of
  // progress or state.
  if (s.progress != last.progress || s.load_state != last.loadState) {
    print({{"event", "status"}, {"progress", s.progress}, {"load_state", s.load_state}, {"duration", s.duration}});
    last.progress = s.progress;
    last.loadState = s.load_state;
  }
  return s;
}

// Failure counts as well, because no more data will come. A caller that must tell the two apart
// has to test the failed state itself, as `runNet` does.
bool loaded(const app_source_status &s) {
  return s.load_state == APP_SOURCE_INPUT_ENDED || s.load_state == APP_SOURCE_FAILED;
}

// The store copied into OUT (through "OUT.part").
bool saveStore(app_source *source, const std::string &out) {
  std::string part = out + ".part";
  std::FILE *file = std::fopen(part.c_str(), "wb");
  if (!file) return false;
  // The rename runs only after a successful save, so `out` never receives a partial copy; if
  // either step fails the partial file is removed.
  if (app_source_save_as(source, file) != 0 || std::rename(part.c_str(), out.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

// Disconnecting still needs the client, so the release comes last and the pointer must not be used
// afterwards.
void closeCamera(PeerClient *client) {
  client_disconnect(client);
  client_release_for_traffic(client);
}

}  // namespace

int runCard(const Args &args) {
  long long cardSize = std::atoll(args.get("card-size", "0").c_str());
  long checkHead = args.number("check-head", 1);
  long seconds = args.number("seconds", 30);
  // Refused before the camera is opened, so a missing or unparsable size, which `atoll` turns into
  // 0, costs no connection.
  if (cardSize <= 0) return fail("card needs --card-size N, the recording's size in bytes");
  std::string error;
  PeerClient *client = openCamera(args, error);
  if (!client) return fail(error);
  uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(client));
  uint64_t size = uint64_t(cardSize);
  // Reduces every non-zero option value to 1, in an `int` whose address the source takes.
  int check = checkHead != 0 ? 1 : 0;
  // The order is fixed: client handle, recording size, head check. Each entry points to a local
  // variable that lives until this function returns.
  void *sourceArgs[] = {&handle, &size, &check};
  app_source *source = app_source_create(APP_SOURCE_KIND_CARD, sourceArgs, 3, nullptr);
  if (!source) {
    closeCamera(client);
    return fail("no memory-card source");
  }
  app_source_start(source);
  print({{"event", "ready"}});
  app_source_frame frame = {}, audio = {};
  long videos = 0, audios = 0;
  Status last;
  app_source_status status = {};
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    status = report(source, last);
    // Judged from the status taken before the reads, so frames still waiting when loading ends are
    // read first. The loop leaves only when loading is over and the video read is negative.
    bool done = loaded(status);
    int64_t v = app_source_video_read(source, &frame);
    if (v > 0) {
      ++videos;
      print(frameJson("video", frame));
    }
    int64_t a = app_source_voice_read(source, &audio);
    if (a > 0) {
      ++audios;
      print(frameJson("audio", audio));
    }
    if (done && v < 0) break;
    if (v <= 0 && a <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status = report(source, last);
  bool saved = true;
  // Saves only a replay that has ended or failed. On a timeout `saved` stays true, and the error
  // comes from the `loaded` test further down.
  if (args.has("save-as") && loaded(status)) saved = saveStore(source, args.get("save-as"));
  print({{"event", "end"},
         {"video", videos},
         {"audio", audios},
         {"progress", status.progress},
         {"load_state", status.load_state}});
  // The source was built on the client's handle, so it goes before the client is closed.
  app_source_destroy(source);
  app_source_frame_free(&frame);
  app_source_frame_free(&audio);
  closeCamera(client);
  if (!loaded(status)) return fail("the replay did not end within " + std::to_string(seconds) + " s");
  return saved ? 0 : fail("the recording could not be saved as " + args.get("save-as"));
}

int runTimeline(const Args &args) {
  long channel = args.number("channel", 2), key = args.number("key", 0);
  long seconds = args.number("seconds", 30), segments = args.number("segments", 1);
  long seekTo = args.number("seek", -1);
  if (channel != 2 && channel != 3) return fail("the channel is 2 or 3");
  std::string download = args.get("download");
  std::string error;
  PeerClient *client = openCamera(args, error);
  if (!client) return fail(error);
  uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(client));
  void *sourceArgs[] = {&handle};
  app_source *source = app_source_create(APP_SOURCE_KIND_TIME_LINE, sourceArgs, 1, args.flag("nvr") ? "NVR" : nullptr);
  if (!source) {
    closeCamera(client);
    return fail("no time-line source");
  }
  app_source_set_time_line_channel(source, int(channel), int(key));
  std::string part = download + ".part";
  // The download is set up before the source starts, so the file is in place for the first data.
  // If it cannot be opened, source and camera are undone here in reverse order.
  if (!download.empty()) {
    std::FILE *file = std::fopen(part.c_str(), "wb");
    if (!file) {
      app_source_destroy(source);
      closeCamera(client);
      return fail("cannot write " + part);
    }
    app_source_set_download_mode(source, int(args.number("download-mode", 0)));
    app_source_start_download(source, file);
  }
  app_source_start(source);
  print({{"event", "ready"}});
  app_source_frame frame = {};
  long videos = 0, completed = 0;
  bool seeked = false;
  Status last;
  app_source_status status = {};
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    // Must be copied before `report` overwrites it. Comparing the old state with the new one tells
    // a fresh segment end from one that merely persists, which would otherwise count again every 5
    // ms.
    uint32_t before = last.loadState;
    status = report(source, last);
    int64_t v = app_source_video_read(source, &frame);
    if (v > 0) {
      ++videos;
      print(frameJson("video", frame));
      // Goes straight on to the next frame, so the segment and end checks below run only in a pass
      // without video.
      continue;
    }
    if (status.load_state == APP_SOURCE_SEGMENT_COMPLETE && before != APP_SOURCE_SEGMENT_COMPLETE) {
      ++completed;
      // The seek takes precedence over the segment limit, once. With --segments 1 --seek 20 the
      // first completed segment triggers the seek instead of ending the run, and the next one
      // makes the count 2 and ends it.
      if (seekTo >= 0 && !seeked) {
        seeked = true;
        print({{"event", "seek"}, {"result", app_source_seek(source, uint32_t(seekTo), int(channel), int(key))}});
        continue;
      }
      if (completed >= segments) break;
    }
    if (loaded(status) && v < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status = report(source, last);
  bool saved = true;
  if (!download.empty()) {
    // The source is stopped before the download is finished; the status judged below was read
    // before both.
    app_source_stop(source);
    app_source_finish_download(source);
    // Only this exact progress value counts as a complete download. With any other, for example
    // after a timeout, the partial file is deleted and the command fails.
    bool complete = status.progress == 0x0FFFFFFF;
    saved = complete && std::rename(part.c_str(), download.c_str()) == 0;
    if (!saved) std::remove(part.c_str());
  }
  print({{"event", "end"},
         {"video", videos},
         {"segments", completed},
         {"progress", status.progress},
         {"load_state", status.load_state}});
  app_source_destroy(source);
  app_source_frame_free(&frame);
  closeCamera(client);
  return saved ? 0 : fail("the download did not complete");
}

}  // namespace probe

namespace probe {

int runNet(const Args &args) {
  if (args.words.empty()) return fail("usage: media_probe net URL... [--cache NAME] [--seconds S]");
  long seconds = args.number("seconds", 60);
  std::vector<void *> urls;
  // Borrows the buffers of the strings in `args.words`, which must not change while the source is
  // in use.
  for (const std::string &url : args.words) urls.push_back(const_cast<char *>(url.c_str()));
  std::string cache = args.get("cache");
  app_source *source = app_source_create(APP_SOURCE_KIND_NETWORK, urls.data(), int(urls.size()),
                                         cache.empty() ? nullptr : cache.c_str());
  // The cache file is blamed only if one was requested.
  if (!source)
    return fail(cache.empty() ? "no network source for these URLs"
                              : "no network source: the cache file " + cache + " cannot be opened");
  app_source_start(source);
  app_source_frame frame = {}, audio = {};
  long videos = 0, audios = 0;
  Status last;
  app_source_status status = {};
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    status = report(source, last);
    bool done = loaded(status);
    int64_t v = app_source_video_read(source, &frame);
    if (v > 0) {
      ++videos;
      print(frameJson("video", frame));
    }
    int64_t a = app_source_voice_read(source, &audio);
    if (a > 0) {
      ++audios;
      print(frameJson("audio", audio));
    }
    if (done && v < 0) break;
    if (v <= 0 && a <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Refreshes the status after the loop, so the end line and exit status rest on the latest state
  // even after a timeout.
  status = report(source, last);
  print({{"event", "end"},
         {"video", videos},
         {"audio", audios},
         {"progress", status.progress},
         {"load_state", status.load_state}});
  app_source_close_cache(source);
  app_source_destroy(source);
  app_source_frame_free(&frame);
  app_source_frame_free(&audio);
  // Checked first because `loaded` is also true for a failed source. `status` is a local copy, so
  // it can still be read after the destroy.
  if (status.load_state == APP_SOURCE_FAILED) return fail("the download failed (see --log for the reason)");
  return loaded(status) ? 0 : fail("the download did not end within " + std::to_string(seconds) + " s");
}

}  // namespace probe
