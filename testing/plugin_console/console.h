#pragma once
// The UI-thread side of the plugin console: turns one input object into a method call or an
// event subscription on the engine's application side, and prints what comes back.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace toolkit {
class BinaryMessenger;
class EventSubscription;
class TextureSource;
}  // namespace toolkit

namespace plugin_console {

class Console {
 public:
  // `print` writes one output line (UI thread only). `textures` answers texture reads (may be
  // null: they are then refused). `typed`: 64-bit integers print as {"$int64": n}.
  Console(toolkit::BinaryMessenger* messenger, std::function<void(const nlohmann::json&)> print,
          toolkit::TextureSource* textures = nullptr, bool typed = false);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // UI thread. A call ({"id", "channel", "method", "args"}), a listen ({"listen", "args"}), a
  // native call of the P2P units ({"id", "native", "args"}, answered at once) or a texture read
  // ({"id", "texture", "at", "png"}, answered at once).
  // Throws InputError with a sentence when the object is neither.
  void handle(const nlohmann::json& input);

 private:
  void call(const nlohmann::json& input);
  void listen(const nlohmann::json& input);
  void native(const nlohmann::json& input);
  void texture(const nlohmann::json& input);

  toolkit::BinaryMessenger* messenger_;
  std::function<void(const nlohmann::json&)> print_;
  toolkit::TextureSource* textures_;
  bool typed_;
  std::map<std::string, std::unique_ptr<toolkit::EventSubscription>> subscriptions_;
};

}  // namespace plugin_console
