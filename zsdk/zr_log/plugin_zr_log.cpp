/*
 * Keeps one plugin name per thread as the logging context and writes stamped lines labelled with
 * it. Registrations and the coroutine tasks in the header swap that name in and out, and file()
 * reads it to decide whether a line is wanted. The registrations, runtime switches and hook are
 * process-wide and hold no lock, so a call that changes one must not overlap with its use on
 * another thread.
 */
#include "zsdk/zr_log/plugin_zr_log.h"

#include "zsdk/zr_log/zr_log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

namespace {

thread_local std::string t_plugin;

std::map<std::string, std::unique_ptr<ZRLogRegistration>> &_registrations() {
  static std::map<std::string, std::unique_ptr<ZRLogRegistration>> map;
  return map;
}

std::map<std::string, bool> &_runtimeEnabled() {
  static std::map<std::string, bool> map;
  return map;
}

PluginZRLog::WriteHook &_hook() {
  static PluginZRLog::WriteHook hook;
  return hook;
}

const std::map<std::string, bool> kDefaultPluginEnabled = {
    {"app_web_api", true}, {"deck_player", true}, {"app_devices", true}, {"peer_link", true}};

std::string _trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

const std::string &zr_log_context::current() { return t_plugin; }

std::string zr_log_context::exchange(std::string name) { return std::exchange(t_plugin, std::move(name)); }

ZRLogRegistration::Scope::Scope(const std::string &name) : previous(t_plugin) { t_plugin = name; }
ZRLogRegistration::Scope::~Scope() { t_plugin = previous; }

ZRLogRegistration &PluginZRLog::registerPlugin(const std::string &name) {
  std::string key = _trimmed(name);
  if (key.empty()) key = "unknown";
  // Entries are never erased here, so the returned reference stays valid and a second call with
  // the same trimmed name gets the same registration.
  auto &slot = _registrations()[key];
  if (!slot) slot = std::make_unique<ZRLogRegistration>(key);
  return *slot;
}

std::string PluginZRLog::currentPlugin() { return t_plugin.empty() ? defaultName : t_plugin; }

bool PluginZRLog::enabled(const std::string &plugin) {
  // A runtime switch wins over the default table, and a name in neither is enabled.
  if (auto it = _runtimeEnabled().find(plugin); it != _runtimeEnabled().end()) return it->second;
  if (auto it = kDefaultPluginEnabled.find(plugin); it != kDefaultPluginEnabled.end()) return it->second;
  return true;
}

void PluginZRLog::setEnabled(const std::string &plugin, bool on) { _runtimeEnabled()[plugin] = on; }

void PluginZRLog::setWriteHook(WriteHook hook) { _hook() = std::move(hook); }

void PluginZRLog::file(const QString &message, LogWhere where) {
  const std::string plugin = currentPlugin();
  // Checked before any formatting; calling an empty std::function would throw.
  if (!enabled(plugin) || !_hook()) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part within the second: 5004120 microseconds give 4120, printed
  // as 004120.
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string upper = defaultName;
  // std::toupper needs a non-negative value, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  _hook()(ZRLog::dateString(local, micros) + " [ FILE] [" + upper + "][plugin=" + plugin + "] [" +
          ZRLog::fileName(where.file_name()) + ":" + std::to_string(where.line()) + "] " +
          ZRLog::functionName(where.function_name()) + " :[player] " + message.toStdString());
}
