#include "console.h"

#include "json_values.h"
#include "native_calls.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace plugin_console {

using nlohmann::json;

Console::Console(toolkit::BinaryMessenger* messenger, std::function<void(const json&)> print)
    : messenger_(messenger), print_(std::move(print)) {}

Console::~Console() = default;

void Console::handle(const json& input) {
  if (!input.is_object()) throw InputError("each line must be a JSON object");
  if (input.contains("listen")) return listen(input);
  if (input.contains("method")) return call(input);
  if (input.contains("native")) return native(input);
  throw InputError("a line needs \"method\" (a call), \"native\", \"listen\" or \"sleep_ms\"");
}

void Console::call(const json& input) {
  const json& channel = input.value("channel", json());
  const json& method = input["method"];
  if (!channel.is_string() || channel.get<std::string>().empty())
    throw InputError("a call needs a non-empty \"channel\" string");
  if (!method.is_string()) throw InputError("\"method\" must be a string");
  toolkit::EncodableValue arguments = fromJson(input.value("args", json()));
  json id = input.value("id", json());

  auto print = print_;
  auto result = std::make_unique<toolkit::MethodResultFunctions>(
      [print, id](const toolkit::MethodReply& reply) {
        switch (reply.kind) {
          case toolkit::MethodReply::Kind::success:
            print({{"id", id}, {"result", toJson(reply.value)}});
            break;
          case toolkit::MethodReply::Kind::error:
            print({{"id", id},
                   {"error",
                    {{"code", reply.errorCode},
                     {"message", reply.errorMessage},
                     {"details", toJson(reply.errorDetails)}}}});
            break;
          case toolkit::MethodReply::Kind::notImplemented:
            print({{"id", id}, {"notImplemented", true}});
            break;
        }
      });
  toolkit::MethodChannel(messenger_, channel.get<std::string>())
      .invokeMethod(method.get<std::string>(), arguments, std::move(result));
}

void Console::native(const json& input) {
  const json& name = input["native"];
  if (!name.is_string()) throw InputError("\"native\" must name a client function");
  json result = callNative(name.get<std::string>(), input.value("args", json::array()));
  print_({{"id", input.value("id", json())}, {"result", result}});
}

void Console::listen(const json& input) {
  const json& channel = input["listen"];
  if (!channel.is_string() || channel.get<std::string>().empty())
    throw InputError("\"listen\" must name an event channel");
  const std::string name = channel.get<std::string>();
  toolkit::EncodableValue arguments = fromJson(input.value("args", json()));

  auto print = print_;
  toolkit::EventSubscription::Callbacks callbacks;
  callbacks.onEvent = [print, name](const toolkit::EncodableValue& data) {
    print({{"event", name}, {"data", toJson(data)}});
  };
  callbacks.onError = [print, name](const std::string& code, const std::string& message,
                                    const toolkit::EncodableValue& details) {
    print({{"event", name},
           {"error", {{"code", code}, {"message", message}, {"details", toJson(details)}}}});
  };
  callbacks.onDone = [print, name] { print({{"event", name}, {"done", true}}); };
  // One subscription per channel: a new listen takes the channel over.
  subscriptions_.erase(name);
  subscriptions_[name] =
      std::make_unique<toolkit::EventSubscription>(messenger_, name, std::move(callbacks), arguments);
}

}  // namespace plugin_console
