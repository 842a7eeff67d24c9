// media_probe ffmpeg: standard media, playlists or cloud URLs through the FFmpeg source; frames,
// progress and load state as JSON lines, and its MP4 cache when an input is remote.
#include "app_source.h"
#include "probe_common.h"

#include <chrono>
#include <thread>
#include <vector>

namespace probe {

// Opens one to eight inputs as a single FFmpeg source and polls it from one loop, printing frames
// and state changes. Each pass refreshes the shared `status` through `report`, judges it with
// `finished`, then reads at most one video and one audio frame. The loop ends on a negative video
// read once loading is over, on the time limit, or when the video count reaches --destroy-at.
int runFfmpeg(const Args &args) {
  if (args.words.empty() || args.words.size() > 8)
    return fail(
        "usage: media_probe ffmpeg INPUT... (1 to 8) [--cache PATH] [--interleaved N] "
        "[--close-cache-at N] [--destroy-at N] [--seconds S]");
  long seconds = args.number("seconds", 60);
  long interleaved = args.number("interleaved", 1);
  long closeAt = args.number("close-cache-at", -1), destroyAt = args.number("destroy-at", -1);
  std::vector<void *> inputs;
  // These pointers borrow the buffers of the strings in `args.words`, so that vector must stay
  // unchanged while the source lives.
  for (const std::string &input : args.words) inputs.push_back(const_cast<char *>(input.c_str()));
  std::string cache = args.get("cache");
  app_source *source = app_source_create(APP_SOURCE_KIND_FFMPEG, inputs.data(), int(inputs.size()),
                                         cache.empty() ? nullptr : cache.c_str());
  if (!source) return fail("no input could be opened (a remote one that fails ends the source; see the lines above)");
  if (interleaved != 1) app_source_set_interleaved_count(source, int(interleaved));
  print({{"event", "ready"}, {"video_tracks", app_source_video_track_count(source)}});
  app_source_start(source);
  app_source_frame frame = {}, audio = {};
  long videos = 0, audios = 0;
  // All bits set marks "nothing printed yet", so the first ordinary status differs and gets its
  // line.
  uint32_t lastProgress = ~0u, lastState = ~0u;
  app_source_status status = {};
  auto report = [&] {
    app_source_info(source, &status);
    if (status.progress != lastProgress || status.load_state != lastState) {
      print({{"event", "status"},
             {"progress", status.progress},
             {"load_state", status.load_state},
             {"duration", status.duration}});
      lastProgress = status.progress;
      lastState = status.load_state;
    }
  };
  auto finished = [&] { return status.load_state == APP_SOURCE_INPUT_ENDED || status.load_state == APP_SOURCE_FAILED; };
  bool destroyed = false;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    report();
    // Taken before the reads, so an end that arrives during this pass takes effect only on the
    // next one. Even then a video read of 0 keeps the loop going; only a negative one ends it.
    bool done = finished();
    int64_t v = app_source_video_read(source, &frame);
    if (v > 0) {
      ++videos;
      print(frameJson("video", frame));
      // Equality makes this fire once, and the default -1 never matches a count that starts at 1.
      // With both options at 10, the tenth video closes the cache first, then destroys the source.
      if (videos == closeAt) print({{"event", "cache_closed"}, {"result", app_source_close_cache(source)}});
      if (videos == destroyAt) {
        // As a station that leaves the replay: the loader is interrupted, the source goes.
        app_source_interrupt(source);
        app_source_destroy(source);
        destroyed = true;
        print({{"event", "destroyed"}, {"video", videos}});
        break;
      }
    }
    int64_t a = app_source_voice_read(source, &audio);
    if (a > 0) {
      ++audios;
      print(frameJson("audio", audio));
    }
    if (done && v < 0) break;
    if (v <= 0 && a <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app_source_frame_free(&frame);
  app_source_frame_free(&audio);
  // After a requested destroy `source` dangles, so the final status read and second destroy below
  // must be skipped.
  if (destroyed) return 0;
  report();
  print({{"event", "end"},
         {"video", videos},
         {"audio", audios},
         {"progress", status.progress},
         {"load_state", status.load_state}});
  app_source_destroy(source);
  // Tested before `finished()`, which also accepts a failed load and would turn it into exit
  // status 0.
  if (status.load_state == APP_SOURCE_FAILED) return fail("reading the inputs failed (see the lines above)");
  return finished() ? 0 : fail("the inputs were not read within " + std::to_string(seconds) + " s");
}

}  // namespace probe
