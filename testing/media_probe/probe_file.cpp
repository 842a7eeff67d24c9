// media_probe file and dump: a recording file through a record-file source, or record by record.
#include "app_source.h"
#include "app_source_file.h"
#include "probe_common.h"

#include <chrono>
#include <thread>

namespace probe {

// Reads a recording file in two ways. `runFile` goes through a source: it waits for loading,
// prints the properties found, seeks if asked and reads a limited number of video frames.
// `runDump` bypasses the source and walks the file store record by record, optionally collecting
// the video payloads in a separate file.
int runFile(const Args &args) {
  if (args.words.empty()) return fail("file needs the recording file");
  std::string path = args.words[0];
  void *sourceArgs[] = {const_cast<char *>(path.c_str())};
  app_source *source = app_source_create(APP_SOURCE_KIND_RECORD_FILE, sourceArgs, 1, nullptr);
  if (!source) return fail("cannot open " + path);
  app_source_start(source);
  app_source_status status = {};
  // Bounds the wait to 60000 polls of at least 1 ms, so about a minute or more. Running out is no
  // error: the info line then shows the loading state.
  for (int i = 0; i < 60000; ++i) {
    app_source_info(source, &status);
    if (status.load_state != APP_SOURCE_LOADING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  print({{"event", "info"},
         {"duration", status.duration},
         {"load_state", status.load_state},
         {"frame_rate", status.frame_rate},
         {"progress", status.progress},
         {"key_frames", {status.key_frames[0], status.key_frames[1], status.key_frames[2], status.key_frames[3]}}});
  if (args.has("seek")) {
    long second = args.number("seek", 0);
    print({{"event", "seek"}, {"second", second}, {"result", app_source_seek(source, uint32_t(second), 0, 0)}});
  } else if (args.has("seek2")) {
    long second = args.number("seek2", 0);
    int channel = int(args.number("channel", 0));
    print({{"event", "seek2"},
           {"second", second},
           {"channel", channel},
           {"result", app_source_seek_2(source, uint32_t(second), channel)}});
  }
  long count = args.number("read", 0);
  app_source_frame frame = {};
  for (long i = 0; i < count; ++i) {
    // A zero result ends the reading just like a negative one, so fewer frames than --read asks
    // for may be printed.
    if (app_source_video_read(source, &frame) <= 0) break;
    print(frameJson("video", frame));
  }
  app_source_frame_free(&frame);
  app_source_destroy(source);
  return 0;
}

int runDump(const Args &args) {
  if (args.words.empty()) return fail("dump needs the recording file");
  app_source_file *store = app_source_file_create(args.words[0].c_str());
  if (!store) return fail("cannot open " + args.words[0]);
  std::FILE *videoOut = nullptr;
  // The assignment inside the condition opens the file only when --video-out is given. The store
  // already exists here, so this failure has to destroy it.
  if (args.has("video-out") && !(videoOut = std::fopen(args.get("video-out").c_str(), "wb"))) {
    app_source_file_destroy(store);
    return fail("cannot write " + args.get("video-out"));
  }
  // Both values live outside the loop because each load call gets their addresses and continues
  // from what the previous one left.
  uint64_t progress = 0, bytes = 0;
  long records = 0;
  bool ok = true;
  for (;;) {
    app_source_frame *frame = nullptr;
    int r = app_source_file_load(store, &progress, &bytes, &frame);
    if (r < 0) break;
    // No record this time, but not the end either: only a negative result leaves the loop.
    if (r == 0 || !frame) continue;
    ++records;
    bool video = app_source_frame_kind(frame) == APP_SOURCE_KIND_VIDEO;
    print(frameJson(video                                                   ? "video"
                    : app_source_frame_kind(frame) == APP_SOURCE_KIND_AUDIO ? "audio"
                                                                            : "other",
                    *frame));
    // Writes the payload without its frame head. After one short write `ok` stays false and
    // nothing more is written, while the listing runs on to the end.
    if (video && videoOut && frame->head.len)
      ok = ok && std::fwrite(frame->data, 1, frame->head.len, videoOut) == frame->head.len;
  }
  // Closing flushes buffered bytes, so a full disk may show up only here.
  if (videoOut && std::fclose(videoOut) != 0) ok = false;
  print({{"event", "end"}, {"records", records}, {"bytes", bytes}});
  app_source_file_destroy(store);
  return ok ? 0 : fail("the video could not be written");
}

}  // namespace probe
