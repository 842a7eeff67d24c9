#pragma once
// The FFmpeg receiver's insides, shared by its reading unit (app_source_ffmpeg.cpp) and its MP4
// cache output (app_source_ffmpeg_cache.cpp). Only these two units include FFmpeg through here.
#include "app_source_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace ffsrc {

constexpr int kMaxInputs = 8;
constexpr int kMaxStreams = 16;
constexpr int kMaxVideo = 8;
constexpr size_t kPathSize = 512;

struct RouteEntry {
  uint32_t key;  // version x 256 + channel of an embedded header
  size_t route;
};

struct Input {
  int audio_index;              // -1 none
  int route[kMaxStreams];       // 1-based order of the accepted video streams, 0 none
  int out_stream[kMaxStreams];  // the stream's cache output stream, -1 none
  int usable[kMaxStreams];
  int usable_count;
  AVPacket *packet;
  double duration;  // s
  AVBSFContext *bsf[kMaxStreams];
  AVPacket *filtered[kMaxStreams];
  AVFormatContext *format;
  int (*default_io_open)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **);
  bool remote;
  int video_count;
  uint8_t layout;
  int64_t next_synth_ms[kMaxStreams];  // records of packets without times
  int64_t next_synth[kMaxStreams];     // cache packets of local inputs without times (stream units)
  int64_t next_cache[kMaxStreams];     // cache times of remote inputs (output stream units)
  // Embedded camera headers of a multi-lens recording.
  app_source_frame_head remembered;
  bool has_remembered;
  int64_t counter;
  int64_t last_time;
  RouteEntry *routes;
  size_t route_count, route_capacity;
  char path[kPathSize];
  bool ended;
};

struct Receiver {
  app_source_file *store;
  app_source_frame record;
  char name[kPathSize];
  char cache_path[kPathSize];  // empty: no cache (none asked, all local, completed or handed over)
  double max_duration, position;
  int cache_pending;
  int audio_input, audio_stream;  // the chosen audio stream, -1 none
  int audio_out;                  // its cache output stream, -1 none
  bool audio_adts;                // AAC with ADTS headers: the cache takes the raw frames
  AVFormatContext *out;
  bool cache_finished;  // completed, handed over or failed: never opened again
  bool multi_track;
  int *track_out;
  int64_t *track_next;
  size_t declared;
  Input inputs[kMaxInputs];
  int input_count, rotating, remaining;
  int interleaved;
  bool ended;
  int closing;  // atomic: makes a blocked demuxer call return
};

// Several lenses in the one video track of a single input.
bool multiLens(const Receiver *r);

// The cache output: 0 done or nothing due, negative when the receiver must end with -2.
int cacheOpen(Receiver *r);
// The packet as the demuxer gave it (multi-track video: stripped of its embedded header), with the
// record built from it.
int cacheWrite(Receiver *r, Input *in, const AVPacket *packet, bool video, size_t route,
               const app_source_frame_head &head);
int cacheComplete(Receiver *r);
void cacheHandOver(Receiver *r);
void cacheDispose(Receiver *r);

std::string errorText(int code);

}  // namespace ffsrc
