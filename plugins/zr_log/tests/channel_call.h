#pragma once
// Calls a plugin's method channel from the application's side of a headless engine and waits
// (pumping the UI thread's event loop) for the reply.
#include <optional>
#include <string>

#include "test_support.h"
#include "toolkit/engine.h"
#include "toolkit/method_channel.h"

namespace plugin_test {

inline toolkit::MethodReply call(toolkit::Engine& engine, const std::string& channel, const std::string& method,
                                 const toolkit::EncodableValue& arguments = {}) {
  std::optional<toolkit::MethodReply> reply;
  toolkit::MethodChannel(engine.appMessenger(), channel)
      .invokeMethod(
          method, arguments,
          std::make_unique<toolkit::MethodResultFunctions>([&reply](const toolkit::MethodReply& r) { reply = r; }));
  if (!toolkit_test::pumpUntil([&] { return reply.has_value(); })) {
    toolkit::MethodReply none;
    none.kind = toolkit::MethodReply::Kind::error;
    none.errorCode = "test_timeout";
    return none;
  }
  return *reply;
}

}  // namespace plugin_test
