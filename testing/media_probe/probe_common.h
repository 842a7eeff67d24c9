#pragma once
// Shared pieces of media_probe's subcommands: options, JSON lines, records written to a file.
#include "app_source_frame.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct PeerClient;

namespace probe {

// "--key value" pairs and bare flags after the subcommand; positional words in order.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  std::vector<std::string> words;
  bool has(const std::string &key) const { return values.count(key) != 0; }
  bool flag(const std::string &key) const;
  std::string get(const std::string &key, const std::string &fallback = "") const;
  long number(const std::string &key, long fallback) const;
};

// Flags take no value; every other "--key" takes the next word.
Args parseArgs(int argc, char **argv, int first, const std::vector<std::string> &flagNames);

void print(const nlohmann::json &line);
nlohmann::json frameJson(const char *kind, const app_source_frame &frame);
int fail(const std::string &sentence);  // one sentence on standard error, exit status 1

// A recording file written under "OUT.part" and renamed when complete.
class RecordWriter {
 public:
  bool open(const std::string &path);
  bool write(const app_source_frame &frame);
  bool commit();
  ~RecordWriter();

 private:
  std::string path_;
  std::FILE *file_ = nullptr;
  bool ok_ = true;
};

// FILE-level lines of the native units into a file (--log).
void logToFile(const std::string &path);

// A camera through the P2P units (--id, --param or --engine-config, --password, --user),
// connected and logged in; null with a sentence in `error`.
PeerClient *openCamera(const Args &args, std::string &error);

int runLive(const Args &args);
int runCard(const Args &args);
int runTimeline(const Args &args);
int runNet(const Args &args);
int runFfmpeg(const Args &args);
int runFile(const Args &args);
int runDump(const Args &args);
int runDecode(const Args &args);
int runVoice(const Args &args);
int runSaveMp4(const Args &args);
int runPlayAudio(const Args &args);

}  // namespace probe
