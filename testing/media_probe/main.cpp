// media_probe: drives the media sources from the command line and prints JSON lines.
//   media_probe live --id ID (--param TEXT | --engine-config FILE) --password PW [--user NAME]
//               [--substream N] [--audio] [--mode pull|loader] [--frames N | --seconds S]
//               [--claim-at MS --release-at MS] [--talk N] [--zr OUT] [--log FILE]
//   media_probe card --id ID (--param TEXT | --engine-config FILE) --password PW --card-size N
//               [--check-head 0|1] [--save-as OUT] [--seconds S] [--log FILE]
//   media_probe timeline --id ID (--param TEXT | --engine-config FILE) --password PW [--nvr]
//               [--channel 2|3] [--key K] [--download OUT --download-mode 0|2] [--seek S]
//               [--segments N] [--seconds S] [--log FILE]
//   media_probe net URL... [--cache NAME] [--seconds S] [--log FILE]
//   media_probe ffmpeg INPUT... [--cache PATH] [--interleaved N] [--close-cache-at N] [--destroy-at N]
//               [--seconds S] [--log FILE]
//   media_probe file IN [--seek S | --seek2 S --channel C] [--read N] [--log FILE]
//   media_probe dump IN [--video-out FILE]
//   media_probe decode IN [--plain]
//   media_probe voice --decode IN OUT.wav
//   media_probe voice --encode IN.wav --type T OUT [--rate R] [--frame-bytes N]
//   media_probe save-mp4 IN OUT [--channel C] [--size WxH]
//   media_probe play-audio IN [--volume V] [--seconds S]
#include "probe_common.h"

#include <zr_log/zr_log.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace probe {

bool Args::flag(const std::string &key) const {
  for (auto &f : flags)
    if (f == key) return true;
  return false;
}

std::string Args::get(const std::string &key, const std::string &fallback) const {
  auto it = values.find(key);
  return it == values.end() ? fallback : it->second;
}

long Args::number(const std::string &key, long fallback) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  char *end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  return (end && *end == '\0') ? v : fallback;
}

Args parseArgs(int argc, char **argv, int first, const std::vector<std::string> &flagNames) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      args.words.push_back(word);
      continue;
    }
    std::string key = word.substr(2);
    bool isFlag = false;
    for (auto &f : flagNames) isFlag = isFlag || f == key;
    if (isFlag || i + 1 >= argc)
      args.flags.push_back(key);
    else
      args.values[key] = argv[++i];
  }
  return args;
}

namespace {
std::mutex g_printMutex;
std::FILE *g_logFile = nullptr;

void onLogLine(void *, const char *line) {
  if (g_logFile) {
    std::fputs(line, g_logFile);
    std::fflush(g_logFile);
  }
}
}  // namespace

void print(const nlohmann::json &line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

nlohmann::json frameJson(const char *kind, const app_source_frame &f) {
  const app_source_frame_head &h = f.head;
  return {{"kind", kind},
          {"type", h.type},
          {"frame_no", h.frame_no},
          {"len", h.len},
          {"resolution", h.resolution},
          {"time_flag", h.time_flag},
          {"timestamp", h.timestamp},
          {"timestamp_ms", h.timestamp_ms},
          {"time_ms", f.time_ms},
          {"channel", app_source_frame_channel(&f)},
          {"frame_rate", h.frame_rate}};
}

int fail(const std::string &sentence) {
  std::fprintf(stderr, "media_probe: %s\n", sentence.c_str());
  return 1;
}

bool RecordWriter::open(const std::string &path) {
  path_ = path;
  file_ = std::fopen((path + ".part").c_str(), "wb");
  return file_ != nullptr;
}

bool RecordWriter::write(const app_source_frame &frame) {
  if (!file_) return false;
  uint8_t head[APP_SOURCE_HEAD_SIZE + APP_SOURCE_TIME_SIZE];
  size_t n = app_source_frame_encode_head(&frame, head);
  ok_ = ok_ && std::fwrite(head, 1, n, file_) == n &&
        (frame.head.len == 0 || std::fwrite(frame.data, 1, frame.head.len, file_) == frame.head.len);
  return ok_;
}

bool RecordWriter::commit() {
  if (!file_) return false;
  bool ok = std::fclose(file_) == 0 && ok_;
  file_ = nullptr;
  std::string part = path_ + ".part";
  if (!ok || std::rename(part.c_str(), path_.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

RecordWriter::~RecordWriter() {
  if (file_) {
    std::fclose(file_);
    std::remove((path_ + ".part").c_str());
  }
}

void logToFile(const std::string &path) {
  g_logFile = std::fopen(path.c_str(), "ab");
  if (g_logFile) zr_print_set_file(&g_logFile, onLogLine);
}

}  // namespace probe

int main(int argc, char **argv) {
  // Lines below FILE level stay off standard output, which carries the JSON lines only.
  zr_print_set_level(5);
  if (argc < 2)
    return probe::fail(
        "usage: media_probe live|card|timeline|net|ffmpeg|file|dump|decode|voice|save-mp4|play-audio ...");
  std::string command = argv[1];
  probe::Args args = probe::parseArgs(argc, argv, 2, {"audio", "plain", "nvr"});
  if (args.has("log")) probe::logToFile(args.get("log"));
  if (command == "live") return probe::runLive(args);
  if (command == "card") return probe::runCard(args);
  if (command == "timeline") return probe::runTimeline(args);
  if (command == "net") return probe::runNet(args);
  if (command == "ffmpeg") return probe::runFfmpeg(args);
  if (command == "file") return probe::runFile(args);
  if (command == "dump") return probe::runDump(args);
  if (command == "decode") return probe::runDecode(args);
  if (command == "voice") return probe::runVoice(args);
  if (command == "save-mp4") return probe::runSaveMp4(args);
  if (command == "play-audio") return probe::runPlayAudio(args);
  return probe::fail("unknown subcommand " + command +
                     " (live, card, timeline, net, ffmpeg, file, dump, decode, voice, save-mp4 or play-audio)");
}
