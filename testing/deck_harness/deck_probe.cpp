// deck_probe: one camera's live view on the wall through the playback device, from the command
// line. Prints "ready", one JSON line per device event, then the snapshot, grab and done lines.
//
//   deck_probe (--direct 127.0.0.1:PORT | --engine-config FILE --id ID) --password PW
//              [--device-id ID] [--info KEY=VALUE]... [--positions LIST] [--layout N]
//              [--seconds S] [--snapshot FILE [--original-size] [--scale X]] [--grab FILE.png]
//              [--quit-code N] [--listen] [--talk] [--record MAXSEC] [--user-dir DIR]
//
// Exit status: 0 when "LivePlayOK" came, 1 when it did not (or the camera could not be reached),
// 2 for bad arguments.
#include <QApplication>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "compositor_textures.h"
#include "deck_harness.h"
#include "device/qel_device.h"
#include "scene/video_layout_manager.h"

namespace {

// Held for a whole line and its flush, so lines printed from the device's callbacks and from main
// do not mix.
std::mutex g_printMutex;
// Main replaces this with a stream on a copy of the original descriptor 1 before that descriptor
// is pointed at standard error. Anything written through stdout after that no longer reaches the
// reader of the probe's lines.
std::FILE* g_out = stdout;  // the probe's own lines; everything else printed goes to stderr

// The compact dump escapes newlines inside strings, so one value takes exactly one line. Strings
// have to be valid UTF-8, because dump throws on anything else.
void Print(const nlohmann::json& line) {
  std::lock_guard lock(g_printMutex);
  std::fprintf(g_out, "%s\n", line.dump().c_str());
  // A stream on a pipe is fully buffered; without the flush a reader would not see events as they
  // happen.
  std::fflush(g_out);
}

// Does not return, and the option checks in main count on it: they carry on afterwards as if the
// value had been good.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "deck_probe: %s\nusage: deck_probe (--direct 127.0.0.1:PORT | --engine-config FILE "
               "--id ID) --password PW [--device-id ID] [--info KEY=VALUE]... [--positions LIST] "
               "[--layout N] [--seconds S] [--snapshot FILE [--original-size] [--scale X]] "
               "[--grab FILE.png] [--quit-code N] [--listen] [--talk] [--record MAXSEC] "
               "[--user-dir DIR]\n",
               why.c_str());
  compositor_harness::ExitNow(2);
}

// Takes the text only if all of it is one decimal number within low and high, and leaves *out
// alone otherwise. A number too big for long is clamped by strtol to the type's limit, which the
// range check then refuses for the ranges used here.
bool ParseInt(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The empty test is needed because strtol gives 0 for "" with end at the terminator, which would
  // pass as a valid 0. For "12x" end stops at the x and the text is refused.
  if (text.empty() || *end || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string direct, engineConfig, id, password, deviceId = "DSKT-00000001-SIMUL";
  std::string snapshot, grab;
  std::map<std::string, std::string> info;
  std::vector<int32_t> positions = {0};
  long layout = 1, seconds = 5, quitCode = 0;
  bool originalSize = false, listen = false, talk = false;
  long recordSeconds = 0;
  std::string userDir;
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The flags without a value are taken first, so that one of them may be the last argument
    // without being reported as missing its value.
    if (arg == "--original-size" || arg == "--listen" || arg == "--talk") {
      (arg == "--listen" ? listen : arg == "--talk" ? talk : originalSize) = true;
      continue;
    }
    // From here each option consumes the next argument, even one that itself begins with dashes.
    if (i + 1 >= argc) Usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--direct") {
      direct = value;
    } else if (arg == "--engine-config") {
      engineConfig = value;
    } else if (arg == "--id") {
      id = value;
    } else if (arg == "--password") {
      password = value;
    } else if (arg == "--device-id") {
      deviceId = value;
    } else if (arg == "--info") {
      const size_t eq = value.find('=');
      // Only the first '=' splits: "a=b=c" stores "b=c" under "a", and "a=" stores an empty value.
      // A repeated key keeps the last value.
      if (eq == std::string::npos || eq == 0) Usage("--info takes KEY=VALUE");
      info[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (arg == "--positions") {
      // A given list replaces the default {0}, and a second --positions replaces the first.
      positions.clear();
      size_t at = 0;
      for (;;) {
        const size_t comma = value.find(',', at);
        long p = 0;
        // "0,-1,3" is cut into "0", "-1" and "3". An empty piece, as in "1,,2" or after a trailing
        // comma, fails in ParseInt, so the list ends up with at least one entry.
        if (!ParseInt(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at), -1, 255, &p))
          Usage("the positions are a comma list of numbers from -1 to 255");
        positions.push_back(int32_t(p));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (arg == "--layout") {
      if (!ParseInt(value, 0, 11, &layout)) Usage("the layout is a number from 0 to 11");
    } else if (arg == "--seconds") {
      if (!ParseInt(value, 1, 3600, &seconds)) Usage("the seconds are a number from 1 to 3600");
    } else if (arg == "--snapshot") {
      snapshot = value;
    } else if (arg == "--scale") {
      char* end = nullptr;
      scale = std::strtod(value.c_str(), &end);
      // Written as a negated range so that "nan", which strtod accepts, is refused too:
      // comparisons with it are false.
      if (value.empty() || *end || !(scale > 0.0 && scale <= 1.0)) Usage("the scale is a number above 0 and at most 1");
    } else if (arg == "--grab") {
      grab = value;
    } else if (arg == "--record") {
      if (!ParseInt(value, 1, 86400, &recordSeconds)) Usage("the recording's longest file is 1 to 86400 s");
    } else if (arg == "--user-dir") {
      userDir = value;
    } else if (arg == "--quit-code") {
      if (!ParseInt(value, -1, 2, &quitCode)) Usage("the quit code is -1, 0, 1 or 2");
    } else {
      Usage("unknown option " + arg);
    }
  }
  // Equal emptiness means both were given or neither was; an option given with an empty value
  // counts as not given.
  if (direct.empty() == engineConfig.empty()) Usage("give either --direct or --engine-config");
  if (!engineConfig.empty() && id.empty()) Usage("--engine-config needs --id");
  if (password.empty()) Usage("--password is required");

  // libobs and the native log print on standard output: they go to standard error instead.
  std::fflush(stdout);
  // The copy has to be made before dup2 below, which makes descriptor 1 another name for standard
  // error and drops the original output.
  g_out = fdopen(dup(1), "w");
  dup2(2, 1);
  QApplication app(argc, argv);
  deck_harness::Wall wall;
  if (!wall.Start(int(layout))) {
    std::fprintf(stderr, "deck_probe: the compositor did not start\n");
    compositor_harness::ExitNow(1);
  }
  // The per-user folder of recordings: under --user-dir when given.
  if (!userDir.empty()) setenv("XDG_CONFIG_HOME", userDir.c_str(), 1);
  deck_player::VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "deck_probe"}});
  // Asked for only after XDG_CONFIG_HOME and the user id are set. The recordings listed at the end
  // are looked up under this same path.
  const std::string userFolder = deck_player::VideoLayoutManager::GetInstance()->UserFolder();
  deck_harness::CameraLink link;
  const bool connected =
      engineConfig.empty() ? link.Connect(deviceId, direct, password) : link.ConnectEngine(id, engineConfig, password);
  // The order matters: live is requested only on a connected link, and audio only with --listen
  // once live was accepted.
  if (!connected || !link.RequestLive(4) || (listen && !link.RequestAudio())) {
    std::fprintf(stderr, "deck_probe: %s\n",
                 link.error().empty() ? "the live stream could not be requested" : link.error().c_str());
    compositor_harness::ExitNow(1);
  }
  // An id given with --info wins; otherwise it is the one used to connect.
  if (!info.count("id")) info["id"] = engineConfig.empty() ? deviceId : id;
  auto device = std::make_shared<deck_player::QelDevice>(link.Handle());
  device->UpdateDeviceInfo(info);
  int status = 1;
  {
    // The front lives in this inner block so that it is gone before the device is released and the
    // link closed below.
    deck_harness::Front front(device);
    deck_harness::EventLog events;
    auto record = events.Callback();
    // Each event goes first to the log that WaitFor and Count read, then out as a JSON line
    // stamped with the time of printing.
    deck_player::PlaybackEventCallback callback = [record](const std::string& event, int64_t a, int64_t b,
                                                           int32_t channel, int32_t extra) {
      record(event, a, b, channel, extra);
      Print({{"event", event},
             {"a", a},
             {"b", b},
             {"channel", channel},
             {"extra", extra},
             {"tm", deck_harness::NowMs()}});
      return 0;
    };
    {
      // "ready" is plain text, not JSON, so it does not go through Print but takes the same lock.
      // It is written before LivePlay gets the callback, which keeps it ahead of the event lines.
      std::lock_guard lock(g_printMutex);
      std::fprintf(g_out, "ready\n");
      std::fflush(g_out);
    }
    Print({{"user_folder", userFolder}});
    front.LivePlay(positions, -1, callback);
    // The first picture may take a while on a busy machine, whatever --seconds says.
    const bool ok = events.WaitFor("LivePlayOK", 1, int(std::max<long>(seconds, 20)) * 1000);
    if (ok && !snapshot.empty()) {
      // The file's existence is the sign of success below, so one left from an earlier run would
      // pass for a new snapshot.
      std::filesystem::remove(snapshot);
      // Right after the first frame the source may not know its size yet: ask again a while.
      const bool accepted = compositor_harness::PumpUntil(
          [&] {
            return originalSize ? device->SnapshotOriginalSize(0, 0, snapshot, scale)
                                : device->Snapshot(0, 0, snapshot, scale);
          },
          5000);
      // An accepted request does not mean the file is there yet, so its appearance gets a wait of
      // its own.
      const bool written =
          accepted && compositor_harness::PumpUntil([&] { return std::filesystem::exists(snapshot); }, 10000);
      Print({{"snapshot", snapshot}, {"ok", written}});
    }
    // Sound, talk and recording run on the front's worker, as the plugin runs them.
    auto onFront = [&](std::function<void()> work) {
      std::promise<void> done;
      front.Post([&] {
        work();
        done.set_value();
      });
      done.get_future().wait();
    };
    if (ok && listen) {
      onFront([&] { device->SwitchAudio(0, true, -1); });
      Print({{"listen", true}});
    }
    auto talkReply = [](const std::string& text, int64_t code) {
      Print({{"talk", text}, {"code", code}, {"tm", deck_harness::NowMs()}});
      return 0;
    };
    if (ok && talk) onFront([&] { device->SwitchInputAudio(1, talkReply); });
    if (ok && recordSeconds > 0) {
      onFront([&] { device->SwitchRecordLive(1, int(recordSeconds)); });
      Print({{"record", recordSeconds}});
    }
    // The seconds count from here, after the waits and switches above. With --seconds 3 the
    // condition turns true at 3000 ms, inside the pump's own limit of 4000.
    const int64_t until = deck_harness::SteadyMs() + seconds * 1000;
    compositor_harness::PumpUntil([&] { return deck_harness::SteadyMs() >= until; }, int(seconds) * 1000 + 1000);
    if (!grab.empty()) {
      // On a busy machine the wall's first picture can come after the seconds asked for.
      compositor_harness::Image picture;
      // The condition gives up by itself at 30 s, before the pump's 31 s. The picture then holds
      // the last pull, and an empty one reports ok false without writing a file.
      const int64_t pictureBy = deck_harness::SteadyMs() + 30000;
      compositor_harness::PumpUntil(
          [&] {
            picture = wall.Pull();
            return !picture.rgba.empty() || deck_harness::SteadyMs() >= pictureBy;
          },
          31000);
      Print({{"grab", grab}, {"ok", !picture.rgba.empty() && compositor_harness::WritePng(picture, grab)}});
    }
    if (ok && talk) onFront([&] { device->SwitchInputAudio(0, talkReply); });
    if (ok && recordSeconds > 0) {
      // Recording is switched off, and that call waited for, before the folder is listed.
      onFront([&] { device->SwitchRecordLive(0, 0); });
      std::vector<std::string> files;
      std::error_code ec;
      // With the error code form a missing folder just skips the loop, and an empty list is
      // printed. The sort below is needed because directory order is unspecified.
      for (auto it = std::filesystem::recursive_directory_iterator(userFolder + "/RecordPlayVideos", ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path().string());
      std::sort(files.begin(), files.end());
      Print({{"recordings", files}});
    }
    front.QuitLivePlay(-1, int(quitCode)).wait();
    // Counted again instead of using ok, so a LivePlayOK that came after the first wait still
    // gives status 0.
    status = events.Count("LivePlayOK") > 0 ? 0 : 1;
  }
  // The device was built on the link's handle, so this reference is dropped before the link
  // closes.
  device.reset();
  link.Close();
  Print({{"done", true}});
  compositor_harness::ExitNow(status);
}
