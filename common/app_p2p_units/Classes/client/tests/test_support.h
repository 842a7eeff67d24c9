#pragma once
// Helpers for the client-unit tests: captured FILE-level log lines, the connection-record file,
// the unit settings, and a scripted backend table.
#include "client/peer_client.h"
#include "p2p/p2p_api.h"
#include "p2p/p2p_config.h"

#include <zr_log/zr_log.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// FILE-level lines of the units, kept off standard output.
class LogCapture {
 public:
  LogCapture() {
    zr_print_set_level(5);
    zr_print_set_file(this, &LogCapture::onLine);
  }
  ~LogCapture() { zr_print_set_file(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  int count(const std::string &needle) {
    int n = 0;
    for (auto &line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void onLine(void *context, const char *line) {
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The connection-record file of the test process (the log library opens it once per process);
// records() answers the records written since this object was made.
class RecordFile {
 public:
  RecordFile() {
    zr_p2p_set_file2(path().c_str(), nullptr);
    start_ = contents().size();
  }
  // Records are written back to back: "{...}{...}".
  std::vector<std::string> records() {
    std::string all = contents().substr(start_);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("}{", at);
      size_t stop = end == std::string::npos ? all.size() : end + 1;
      out.push_back(all.substr(at, stop - at));
      at = stop;
    }
    return out;
  }

 private:
  struct Owned {
    std::string name;
    Owned() {
      char t[] = "/tmp/p2p_records.XXXXXX";
      close(mkstemp(t));
      name = t;
    }
    ~Owned() { std::remove(name.c_str()); }
  };
  static const std::string &path() {
    static const Owned file;
    return file.name;
  }
  static std::string contents() {
    zr_p2p_fileFlash();
    std::ifstream in(path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t start_ = 0;
};

// Unit settings of the tests: direct-socket family "DSKT", own engine "TEST", a secret-looking
// default init string, and a fallback device password.
inline void loadTestSettings() {
  p2p_config_load_text(
      "direct_prefix = DSKT\n"
      "engine_prefixes = TEST,QVEN\n"
      "v2_prefixes = XQAA\n"
      "direct_address = 127.0.0.1:1\n"
      "init_string = ABCD ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP:SERVICEKEY42\n"
      "default_init_string = PPPPOOOONNNNMMMMLLLLKKKK:DEFAULTKEY77\n"
      "fallback_user = admin\n"
      "fallback_password = 246810\n");
}

// A backend table driven by the test: writes land in `written` (per channel), reads are served
// from `readable`, and each call can be given a scripted answer.
struct FakeBackend {
  std::mutex mutex;
  std::string written[8];
  std::deque<std::string> readable;  // one entry per Read call; "" answers a time-out
  int writeAnswer = 1;               // 1: take everything; 0: take nothing
  uint32_t queued = 0;               // write-queue size reported by Check_Buffer
  int readCalls = 0;
  std::vector<int64_t> closed;  // sessions given to ForceClose
  int closeAnswer = 0;

  static FakeBackend *current;
  static const p2pIfaceVtable table;

  FakeBackend() { current = this; }
  ~FakeBackend() { current = nullptr; }

  void answerCloseWith(int answer) {
    std::lock_guard<std::mutex> lock(mutex);
    closeAnswer = answer;
  }
  std::vector<int64_t> closedSessions() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }

  // Makes `client` connected through this table.
  void attach(PeerClient *client) {
    client->active_iface = &table;
    client->connect_session = 77;
    client->connect_generation = 1;
    client->connect_state = 1;
  }
};
