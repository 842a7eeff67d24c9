#pragma once
// "deck_player" over the plugin console as the application drives it: typed replies (64-bit
// integers as {"$int64": n}) and the plugin's log lines read back from the compositor's log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_console_process.h"

namespace deck_console {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A number as the typed console prints it: plain or {"$int64": n}.
inline int64_t Int(const Json& value) {
  if (value.is_object() && value.contains("$int64")) return value["$int64"].get<int64_t>();
  if (value.is_object() && value.contains("$int32")) return value["$int32"].get<int64_t>();
  return value.get<int64_t>();
}
inline Json Int64(int64_t n) { return Json{{"$int64", n}}; }

// Polls a condition that no event announces (a file appearing, a log line), up to `timeoutMs`.
template <typename F>
bool Eventually(F f, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct DeckConsole {
  fs::path folder = [] {
    char name[] = "/tmp/deck_console.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  fs::path logFile = folder / "player.log";
  PluginConsoleProcess console;

  ~DeckConsole() { fs::remove_all(folder); }

  // The console with the compositor's log file in `folder`; `env` adds to the child's environment.
  bool Start(std::vector<std::string> env = {}) {
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env.push_back("LOCALAPPDATA=" + (folder / "local").string());
    if (!console.start(TVV_BUILD_DIR "/plugin_console", {"--typed", "--linger-ms", "300"}, env)) return false;
    return Result("configureLogFile", {logFile.string()}) == true;
  }

  Json Call(const std::string& method, const Json& args, int timeoutMs = 10000) {
    return console.reply(console.call("deck_player", method, args), timeoutMs);
  }
  // The success value (null when the reply was not a success).
  Json Result(const std::string& method, const Json& args, int timeoutMs = 10000) {
    Json reply = Call(method, args, timeoutMs);
    return reply.contains("result") ? reply["result"] : Json();
  }
  Json Peer(const std::string& method, const Json& args, int timeoutMs = 10000) {
    Json reply = console.reply(console.call("peer_link_channel", method, args), timeoutMs);
    return reply.contains("result") ? reply["result"] : Json();
  }

  // A P2P client made through the P2P plugin (not connected): the handle both plugins take.
  int64_t NewClient(const std::string& id) {
    const Json made = Peer("client_create", {id, ""});
    return made.is_null() ? 0 : Int(made);
  }
  bool DestroyClient(int64_t handle) { return Peer("client_destroy", Json::array({Int64(handle)})) == "true"; }
  // The devices alive in the plugin, from its last "deck_player devices: N" line (0 before any).
  int64_t DeviceCount() const {
    const auto lines = LogLines("deck_player devices: ");
    if (lines.empty()) return 0;
    const std::string& last = lines.back();
    return std::stoll(last.substr(last.rfind(' ') + 1));
  }

  std::vector<std::string> LogLines(const std::string& part) const {
    std::vector<std::string> found;
    std::ifstream in(logFile);
    std::string line;
    while (std::getline(in, line))
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }
  bool WaitForLog(const std::string& part, int timeoutMs = 10000) const {
    return Eventually([&] { return !LogLines(part).empty(); }, timeoutMs);
  }

  // The intent status of a client, as "queryPlaybackIntent" answers it.
  Json Intent(int64_t client, int mode, int channel, int64_t revision = 0) {
    return Result("queryPlaybackIntent", {client, mode, channel, Int64(revision)});
  }
  // A status only a client without a device gets at revision 0: nothing of it can run.
  static bool Synthesised(const Json& status) {
    return status.is_object() && status["resourcesStopped"] == true && Int(status["revision"]) == 0;
  }
};

}  // namespace deck_console
