// camera_sim: a simulated camera on loopback.
//   direct-socket form:
//   camera_sim --direct-port PORT --password PW --log FILE [--user NAME] [--device-id ID]
//              [--push-file FILE] [--frame-bytes N] [--frame-interval-ms MS] [--status KEY=VALUE ...]
//              [--silent-cgi NAME ...]
//   Port 0 picks a free port. The first line on stdout is "listening direct 127.0.0.1:PORT".
//   engine form (one or more devices of the own P2P engine):
//   camera_sim --engine-config FILE --id ID --password PW [--id ID --password PW ...] --log FILE
//              [--user NAME] [--dver N] [--max-sessions N] [--no-lan] [--no-hole]
//              [--relay-port PORT] [--push-file ...] [--device-status KEY=VALUE ...]
//   --device-status answers KEY=VALUE for the device of the --id before it only (after any
//   --status, which every device answers).
//   One line "listening engine ID" per device comes first on stdout.
//   media options of both forms: [--media real|pattern] [--video-codec h264|h265] [--video-size WxH]
//              [--video-fps N] [--start-mid-gop] [--time-flag ff|none] [--audio-type 6|7|9|10|12|13|14|15]
//              [--no-talk-read] [--talk-wav FILE] [--stitched] [--still] [--recorder-children LIST]
//              [--voice-record-ms MS] [--picture flat|natural] [--stamp]; standard
//              input takes test commands (inject, hold). The listening lines name each device's
//              colours.
//   "audiostream.cgi?...&adpcm_ver=1&" streams ADPCM (type 6) whatever --audio-type says; --talk-wav
//   decodes the talk records read into a WAV file (camera_audio.h). --voice-record-ms joins
//   consecutive voice frames into records of that much sound each (a hostile or odd camera's
//   oversized records; G.711, ADPCM and ADTS AAC, whose frames join end to end). --still streams
//   the same picture over and over (number 0, nothing moves): a camera over a still scene.
//   --picture natural streams a street with detail, motion and sensor noise, tinted with the
//   device's colour and coded at a camera's bitrate, instead of the flat colour. The flat picture
//   shows its frame number as black and white blocks along the top; the natural one only with
//   --stamp (what the tests and benchmarks that read the number pass).
//   --cloud http://127.0.0.1:PORT (both forms): the fake cloud hears when a camera erased its
//   memory card (card_notice.h). Erasing empties the card (the status then reports it all free)
//   and restarts the camera, as a real one does.
//   --restart-seconds N (both forms): after a restart (reboot.cgi, a card erase) the camera stays
//   away N seconds once its links went down, as a real one does for about a minute; 0 (the
//   default) brings it back at once, for tests that restart.
//   camera_sim --make-clip OUT ...: writes a recording file and exits (clip_maker.cpp).
#include "camera_audio.h"
#include "card_notice.h"
#include "clip_maker.h"
#include "direct_link.h"
#include "engine_camera.h"
#include "cloud_post.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

int usage(const char *why) {
  std::fprintf(stderr,
               "camera_sim: %s\nusage: camera_sim --direct-port PORT --password PW --log FILE [--user NAME] "
               "[--device-id ID] [--push-file FILE] [--frame-bytes N] [--frame-interval-ms MS] [--status KEY=VALUE] "
               "[--silent-cgi NAME]\n"
               "       camera_sim --engine-config FILE --id ID --password PW [--id ID --password PW ...] "
               "--log FILE [--user NAME] [--dver N] [--max-sessions N] [--no-lan] [--no-hole] [--relay-port PORT] "
               "[--push-file FILE] [--device-status KEY=VALUE] ...\n",
               why);
  return 2;
}

bool parseNumber(const char *text, long low, long high, long &out) {
  char *end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--make-clip") return makeClip(argc, argv);
  // Tests and benchmarks start us as a child: never outlive them, also when they are killed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  long port = 15203;
  int cloudPort = 0;
  std::string logPath, pushFile;
  bool havePassword = false;
  CameraAccount account;
  account.deviceId = "DSKT-00000001-SIMUL";
  MediaSource media;
  EngineCameraOptions engine;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-lan") {
      engine.lan = false;
      continue;
    }
    if (arg == "--no-hole") {
      engine.hole = false;
      continue;
    }
    if (arg == "--start-mid-gop") {
      media.config.startMidGop = true;
      continue;
    }
    if (arg == "--no-talk-read") {
      media.config.talkRead = false;
      continue;
    }
    if (arg == "--stitched") {
      media.config.stitched = true;
      continue;
    }
    if (arg == "--still") {
      media.config.still = true;
      continue;
    }
    if (arg == "--stamp") {
      media.config.stamp = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const char *value = argv[++i];
    long number = 0;
    if (arg == "--direct-port") {
      if (!parseNumber(value, 0, 65535, port)) return usage("the port must be a number from 0 to 65535");
    } else if (arg == "--password") {
      if (!engine.devices.empty()) {
        if (!engine.devices.back().password.empty()) return usage("each --password follows its own --id");
        engine.devices.back().password = value;
      }
      account.password = value;
      havePassword = true;
    } else if (arg == "--engine-config") {
      engine.configPath = value;
    } else if (arg == "--id") {
      engine.devices.push_back({value, "", {}});
    } else if (arg == "--dver") {
      if (!parseNumber(value, 1, 99999999, number))
        return usage("the device version must be a number from 1 to 99999999");
      engine.deviceVersion = uint32_t(number);
    } else if (arg == "--restart-seconds") {
      if (!parseNumber(value, 0, 3600, number))
        return usage("the restart time must be a number of seconds from 0 to 3600");
      account.state->setRestartMs(uint64_t(number) * 1000);
      engine.restartMs = uint64_t(number) * 1000;
    } else if (arg == "--relay-port") {
      if (!parseNumber(value, 1, 65535, number)) return usage("the relay port must be a number from 1 to 65535");
      engine.relayPort = int(number);
    } else if (arg == "--max-sessions") {
      if (!parseNumber(value, 0, 64, number)) return usage("the session limit must be a number from 0 to 64");
      engine.maxSessions = int(number);
    } else if (arg == "--log") {
      logPath = value;
    } else if (arg == "--user") {
      account.user = value;
      engine.user = value;
    } else if (arg == "--device-id") {
      account.deviceId = value;
    } else if (arg == "--cloud") {
      cloudPort = sim::cloudPort(value);
      if (cloudPort == 0) return usage("--cloud takes the fake cloud's origin, http://127.0.0.1:PORT");
    } else if (arg == "--status") {
      std::pair<std::string, std::string> pair;
      if (!parseStatusOverride(value, pair)) return usage("--status takes KEY=VALUE");
      account.statusOverrides.push_back(pair);
      engine.statusOverrides.push_back(pair);
    } else if (arg == "--device-status") {
      std::pair<std::string, std::string> pair;
      if (engine.devices.empty()) return usage("--device-status follows the --id of its device");
      if (!parseStatusOverride(value, pair)) return usage("--device-status takes KEY=VALUE");
      engine.devices.back().statusOverrides.push_back(pair);
    } else if (arg == "--silent-cgi") {
      if (std::string(value).empty()) return usage("--silent-cgi takes a CGI name");
      account.silentCgis.insert(value);
      engine.silentCgis.insert(value);
    } else if (arg == "--push-file") {
      pushFile = value;
      media.config.real = false;
    } else if (arg == "--media") {
      if (std::string(value) != "real" && std::string(value) != "pattern") return usage("the media is real or pattern");
      media.config.real = std::string(value) == "real";
    } else if (arg == "--picture") {
      if (std::string(value) != "flat" && std::string(value) != "natural")
        return usage("the picture is flat or natural");
      media.config.natural = std::string(value) == "natural";
    } else if (arg == "--video-codec") {
      if (std::string(value) == "h264")
        media.config.codec = VideoCodec::H264;
      else if (std::string(value) == "h265")
        media.config.codec = VideoCodec::H265;
      else
        return usage("the video codec is h264 or h265");
    } else if (arg == "--video-size") {
      VideoSize size;
      if (std::sscanf(value, "%dx%d", &size.width, &size.height) != 2 || size.width < 16 || size.height < 16 ||
          size.width > 4096 || size.height > 4096 || size.width % 2 || size.height % 2)
        return usage("the video size is WxH with even numbers from 16 to 4096");
      media.config.forceSize = true;
      media.config.size = size;
    } else if (arg == "--video-fps") {
      if (!parseNumber(value, 1, 60, number)) return usage("the frame rate must be a number from 1 to 60");
      media.config.fps = int(number);
    } else if (arg == "--time-flag") {
      if (std::string(value) != "ff" && std::string(value) != "none") return usage("the time flag is ff or none");
      media.config.timeFlagNone = std::string(value) == "none";
    } else if (arg == "--audio-type") {
      if (!parseNumber(value, 0, 255, number) || !audioTypeSupported(int(number)))
        return usage("the audio type is 6, 7, 9, 10, 12, 13, 14 or 15");
      media.config.audioType = int(number);
    } else if (arg == "--voice-record-ms") {
      if (!parseNumber(value, 1, 60000, number))
        return usage("the voice record length must be a number of ms from 1 to 60000");
      media.config.voiceRecordMs = int(number);
    } else if (arg == "--recorder-children") {
      media.config.recorderChildren.clear();
      std::string list = value;
      size_t at = 0;
      while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string piece = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!parseNumber(piece.c_str(), 0, 15, number))
          return usage("the recorder children are a comma list of channels 0 to 15");
        media.config.recorderChildren.push_back(int(number));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (arg == "--talk-wav") {
      if (!talkWavOpen(value)) return usage("the talk WAV file cannot be written");
    } else if (arg == "--frame-bytes") {
      if (!parseNumber(value, 4, 1 << 20, number)) return usage("the frame size must be a number from 4 to 1048576");
      media.frameBytes = size_t(number);
    } else if (arg == "--frame-interval-ms") {
      if (!parseNumber(value, 1, 10000, number)) return usage("the frame interval must be a number from 1 to 10000");
      media.frameIntervalMs = int(number);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  bool engineForm = !engine.configPath.empty();
  if (engineForm) {
    if (engine.devices.empty() || logPath.empty())
      return usage("--id, --password and --log are required with --engine-config");
    for (const auto &device : engine.devices)
      if (device.password.empty()) return usage(("the device " + device.id + " has no --password").c_str());
  } else if (!havePassword || logPath.empty()) {
    return usage("--password and --log are required");
  }
  if (!pushFile.empty()) {
    std::ifstream in(pushFile, std::ios::binary);
    media.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return usage("the push file cannot be read");
  }
  SimLog log;
  if (!log.open(logPath)) return usage("the log file cannot be opened");
  std::unique_ptr<CardNotice> cardNotice;
  if (cloudPort > 0) {
    cardNotice = std::make_unique<CardNotice>(cloudPort);
    account.cardErased = [notice = cardNotice.get()](const std::string &serial) { notice->erased(serial); };
    engine.cardErased = account.cardErased;
  }
  startCommandReader(log);
  // A forced size is known now: its loop is made before the camera announces itself, so the
  // first stream starts without the encoding pause.
  if (media.config.real && (media.config.forceSize || media.config.stitched)) {
    VideoSize size = media.config.stitched ? VideoSize{1280, 1440} : media.config.size;
    std::vector<std::string> ids;
    for (const auto &device : engine.devices) ids.push_back(device.id);
    if (ids.empty()) ids.push_back(account.deviceId);
    std::vector<int> children = media.config.recorderChildren;
    if (children.empty()) children.push_back(-1);
    // One loop per look, made side by side (devices of one colour share it).
    std::vector<std::thread> makers;
    std::set<std::string> looks;
    for (const auto &id : ids)
      for (int child : children) {
        PictureStyle style = pictureStyle(media.config, id, child);
        if (!looks.insert(camera_sim::colourName(style.colour)).second) continue;
        makers.emplace_back(
            [&media, size, style] { videoLoop(media.config.codec, size, media.config.fps, style).whole(); });
      }
    for (auto &maker : makers) maker.join();
    audioLoop(media.config.audioType);
  }
  if (engineForm) return runEngineCameras(engine, media, log);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::fprintf(stderr, "camera_sim: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  int bound = ntohs(addr.sin_port);
  log.write({{"event", "listening"}, {"port", bound}, {"colors", colourWords(media.config, account.deviceId)}});
  std::printf("listening direct 127.0.0.1:%d %s\n", bound, colourWords(media.config, account.deviceId).c_str());
  std::fflush(stdout);

  int nextId = 1;
  for (;;) {
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const uint64_t now = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    if (account.state->restarting(now)) {
      log.write({{"event", "refused"}, {"why", "restarting"}});
      close(sock);
      continue;
    }
    std::thread(serveDirectLink, sock, nextId++, std::cref(account), std::cref(media), std::ref(log)).detach();
  }
  return 0;
}
