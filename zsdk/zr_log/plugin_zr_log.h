#pragma once
// The plugin-aware log facade of the media bridge: decides per plugin name whether to log, and
// stamps the line like the device SDK's facade. Its write hook writes nothing in this station,
// so it leaves no output unless a hook is installed (tests).
#include <QString>

#include <functional>
#include <map>
#include <source_location>
#include <string>

class ZRLogRegistration {
 public:
  explicit ZRLogRegistration(std::string pluginName) : pluginName_(std::move(pluginName)) {}
  const std::string &pluginName() const { return pluginName_; }
  // Runs `body` with this plugin as the logging context of the calls it makes.
  template <typename Body>
  auto run(Body &&body) -> decltype(body()) {
    Scope scope(pluginName_);
    return body();
  }

 private:
  struct Scope {
    explicit Scope(const std::string &name);
    ~Scope();
    std::string previous;
  };
  std::string pluginName_;
};

class PluginZRLog {
 public:
  static inline const std::string defaultName = "app_devices_sdk";

  static void file(const QString &message, std::source_location where = std::source_location::current());
  // The media bridge's registration ("deck_player"), made once.
  static ZRLogRegistration &registerPlugin(const std::string &name = "deck_player");
  // The plugin name of the running context, `defaultName` outside any registration.
  static std::string currentPlugin();
  static bool enabled(const std::string &plugin);
  // Runtime switch per plugin (nothing in the station sets one).
  static void setEnabled(const std::string &plugin, bool on);

  using WriteHook = std::function<void(const std::string &line)>;
  static void setWriteHook(WriteHook hook);
};
