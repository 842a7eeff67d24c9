#pragma once
// A "deck_player" method channel and its live event channel answered as the test scripts them,
// on the plugins' side of an engine that runs without the media plugin. Unscripted methods answer
// true; "renderRegisterScene2" answers 2027 + the layout type as a 64-bit texture id.
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ScriptedDeckPlayer {
 public:
  using Handler =
      std::function<void(const toolkit::EncodableValue &arguments, std::unique_ptr<toolkit::MethodResult> &result)>;

  // Fixed answers by method (a handler, when set, comes first).
  std::map<std::string, toolkit::EncodableValue> answers;
  // A handler may answer the result or leave it for later (it is kept in `held`).
  std::map<std::string, Handler> handlers;
  // Methods that are never answered (their results are kept in `held`).
  std::set<std::string> silent;
  // Methods answered "not implemented".
  std::set<std::string> missing;
  std::vector<std::unique_ptr<toolkit::MethodResult>> held;
  std::vector<toolkit::EncodableValue> listenArguments;

  static toolkit::EncodableValue ownerAccepted(int64_t minimumRevision = 1, toolkit::EncodableList retired = {}) {
    return toolkit::EncodableValue(
        toolkit::EncodableMap{{toolkit::EncodableValue("accepted"), toolkit::EncodableValue(true)},
                              {toolkit::EncodableValue("minimumRevision"), toolkit::EncodableValue(minimumRevision)},
                              {toolkit::EncodableValue("retired"), toolkit::EncodableValue(retired)}});
  }

  void install(toolkit::BinaryMessenger *messenger) {
    answers.emplace("replacePlaybackOwner", ownerAccepted());
    channel_ = std::make_unique<toolkit::MethodChannel>(messenger, "deck_player");
    channel_->setMethodCallHandler(
        [this](const toolkit::MethodCall &call, std::unique_ptr<toolkit::MethodResult> result) {
          answer(call, result);
          if (result && !result->answered()) held.push_back(std::move(result));
        });
    events_ = std::make_unique<toolkit::EventChannel>(messenger, "app_live_player_eChannel");
    events_->setStreamHandler(std::make_unique<toolkit::StreamHandlerFunctions>(
        [this](const toolkit::EncodableValue &arguments,
               std::unique_ptr<toolkit::EventSink> sink) -> std::unique_ptr<toolkit::StreamHandlerError> {
          listenArguments.push_back(arguments);
          sink_ = std::move(sink);
          return nullptr;
        },
        [this](const toolkit::EncodableValue &) -> std::unique_ptr<toolkit::StreamHandlerError> {
          sink_.reset();
          return nullptr;
        }));
  }

  bool listening() const { return sink_ != nullptr; }
  void sendEvent(const toolkit::EncodableValue &event) {
    if (sink_) sink_->success(event);
  }
  void failEvents(const std::string &code, const std::string &message) {
    if (sink_) sink_->error(code, message);
  }

 private:
  void answer(const toolkit::MethodCall &call, std::unique_ptr<toolkit::MethodResult> &result) {
    if (auto it = handlers.find(call.method); it != handlers.end()) {
      it->second(call.arguments, result);
      return;
    }
    if (silent.count(call.method)) return;
    if (missing.count(call.method)) {
      result->notImplemented();
      return;
    }
    if (auto it = answers.find(call.method); it != answers.end()) {
      result->success(it->second);
      return;
    }
    if (call.method == "renderRegisterScene2") {
      const auto *list = call.arguments.getIf<toolkit::EncodableList>();
      const int64_t type = list && list->size() > 1 ? (*list)[1].toInt64() : 0;
      result->success(toolkit::EncodableValue(int64_t(2027 + type)));
      return;
    }
    result->success(toolkit::EncodableValue(true));
  }

  std::unique_ptr<toolkit::MethodChannel> channel_;
  std::unique_ptr<toolkit::EventChannel> events_;
  std::unique_ptr<toolkit::EventSink> sink_;
};
