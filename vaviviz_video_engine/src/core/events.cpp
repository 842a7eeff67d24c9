/*
 * Builds the JSON form of the engine's answers and stream events. Each toJson starts from the
 * shared head and chains its own fields, and the order of those calls is the order of the keys in
 * the output. The two asEvent overloads give callers one base interface over either variant.
 */
#include "core/events.h"

namespace {

OrderedJson _head(const char *type) {
  OrderedJson json;
  json.add(QStringLiteral("v"), 1).add(QStringLiteral("type"), QString::fromLatin1(type));
  return json;
}

}  // namespace

OrderedJson AckEvent::toJson() const {
  return _head("ack")
      .add(QStringLiteral("id"), id)
      .add(QStringLiteral("code"), QStringLiteral("ok"))
      .add(QStringLiteral("message"), QString());
}

OrderedJson ErrorEvent::toJson() const {
  return _head("error")
      .add(QStringLiteral("id"), id)
      .add(QStringLiteral("code"), nameOf(code))
      .add(QStringLiteral("message"), message);
}

OrderedJson CameraStateEvent::toJson() const {
  return _head("cameraState")
      .add(QStringLiteral("cameraId"), cameraId)
      .add(QStringLiteral("slot"), slot)
      .add(QStringLiteral("state"), state)
      .add(QStringLiteral("attempt"), attempt)
      .add(QStringLiteral("retryInMs"), retryInMs ? QJsonValue(*retryInMs) : QJsonValue())
      .add(QStringLiteral("reason"), reason ? QJsonValue(*reason) : QJsonValue());
}

OrderedJson StatsEvent::toJson() const {
  return _head("stats")
      .add(QStringLiteral("cameraId"), cameraId)
      .add(QStringLiteral("fps"), fps)
      .add(QStringLiteral("kbps"), kbps)
      .add(QStringLiteral("width"), width)
      .add(QStringLiteral("height"), height);
}

// The returned reference points into the variant, so it is valid only while that answer lives and
// keeps its alternative. The lambda's explicit return type is required, since std::visit needs one
// common type for both alternatives.
const EngineEvent &asEvent(const CommandAnswer &answer) {
  return std::visit([](const auto &event) -> const EngineEvent & { return event; }, answer);
}

const EngineEvent &asEvent(const StreamEvent &event) {
  return std::visit([](const auto &e) -> const EngineEvent & { return e; }, event);
}
