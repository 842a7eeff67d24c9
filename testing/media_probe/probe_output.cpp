// media_probe save-mp4 and play-audio: a recording as an MP4 file, and a recording's sound through
// the replay audio output on the default output device.
#include "app_source.h"
#include "app_source_save_mp4.h"
#include "probe_common.h"
#include "record_audio_processor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace probe {

// Turns a recording into an MP4 file or plays its sound. Saving is one library call after the
// options are checked. Playing loads the recording into a source, lets a `RecordAudioProcessor`
// work on it for a limited time, and counts as success once the output stream has been seen open.
int runSaveMp4(const Args &args) {
  if (args.words.size() < 2) return fail("usage: media_probe save-mp4 IN OUT [--channel C] [--size WxH]");
  long channel = args.number("channel", 255);
  if (channel < 0 || channel > 255) return fail("the channel is a number from 0 to 255");
  int width = 0, height = 0;
  // Both numbers must parse and be positive: "1280x720" passes, while "1280" fills only one and is
  // refused. Without --size both stay 0.
  if (args.has("size") &&
      (std::sscanf(args.get("size").c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0))
    return fail("the size is WxH");
  int result = app_source_save_mp4(args.words[0].c_str(), args.words[1].c_str(), int(channel), width, height);
  print({{"event", "end"}, {"result", result}});
  return result == 0 ? 0 : fail("the recording could not be saved as " + args.words[1]);
}

int runPlayAudio(const Args &args) {
  if (args.words.empty()) return fail("usage: media_probe play-audio IN [--volume V] [--seconds S]");
  double volume = std::atof(args.get("volume", "1").c_str());
  void *sourceArgs[] = {const_cast<char *>(args.words[0].c_str())};
  app_source *source = app_source_create(APP_SOURCE_KIND_RECORD_FILE, sourceArgs, 1, "play-audio");
  if (!source) return fail("cannot open " + args.words[0]);
  app_source_start(source);
  using Clock = std::chrono::steady_clock;
  app_source_status status = {};
  auto loadDeadline = Clock::now() + std::chrono::seconds(30);
  // Stops waiting when the status cannot be read, loading is over or 30 s have passed; playback is
  // attempted in each case.
  while (app_source_info(source, &status) && status.load_state == APP_SOURCE_LOADING && Clock::now() < loadDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // By default the whole recording, and a little for the last blocks to play.
  double seconds = args.has("seconds") ? std::atof(args.get("seconds").c_str()) : double(status.duration) + 0.5;
  bool stop = false;
  std::atomic<bool> enable{true};
  int32_t channel = 0;
  bool opened = false;
  {
    // The player gets the addresses of the source and of the three variables above, so all must
    // outlive it. The inner block ends its life before the source is destroyed.
    RecordAudioProcessor player(source, &stop, &enable, &channel);
    player.SetVolume(float(volume));
    player.Start();
    // A duration of 12 gives 12.5 s by default, hence 12500 ms.
    auto end = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    // Playback also ends early if `enable` turns false, which the end line then reports.
    while (Clock::now() < end && enable.load()) {
      if (!opened && player.StreamOpen()) {
        opened = true;
        print({{"event", "stream"}, {"sample_rate", player.StreamSampleRate()}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    player.Stop();
  }
  app_source_destroy(source);
  print({{"event", "end"}, {"played", opened}, {"enabled", enable.load()}});
  return opened ? 0 : fail("no sound was played (no audio, or no output device)");
}

}  // namespace probe
