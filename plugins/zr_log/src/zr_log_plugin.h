#pragma once
// The channel side of the native log: switches modules, sets the threshold and drives the
// connection-record file on "zr_log/method"; "zr_log/event" accepts listeners (no event is sent).
#include <memory>

#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugin_registrar.h"

class ZrLogPlugin : public toolkit::Plugin {
 public:
  class MyStreamHandler : public toolkit::StreamHandler {
   public:
    std::unique_ptr<toolkit::StreamHandlerError> onListen(const toolkit::EncodableValue& arguments,
                                                          std::unique_ptr<toolkit::EventSink> events) override;
    std::unique_ptr<toolkit::StreamHandlerError> onCancel(const toolkit::EncodableValue& arguments) override;

   private:
    bool listening = false;
    std::unique_ptr<toolkit::EventSink> sink;
  };

  // UI thread. Answers once.
  static void handleMethodCall(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result);
};
