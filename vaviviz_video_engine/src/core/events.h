#pragma once
// What the engine gives back: one AckEvent or ErrorEvent per command (the answer of
// `Engine::handle`), CameraStateEvent and StatsEvent on `Engine::events`. Every JSON form starts
// with "v" 1 and "type"; a field without a value is written as null.
#include "core/ordered_json.h"
#include "core/protocol.h"

#include <QString>

#include <optional>
#include <variant>

class EngineEvent {
 public:
  virtual ~EngineEvent() = default;
  virtual OrderedJson toJson() const = 0;
};

class AckEvent : public EngineEvent {
 public:
  explicit AckEvent(int id) : id(id) {}
  OrderedJson toJson() const override;
  int id;
};

class ErrorEvent : public EngineEvent {
 public:
  ErrorEvent(int id, ErrorCode code, QString message) : id(id), code(code), message(std::move(message)) {}
  // The code's fixed message.
  ErrorEvent(int id, ErrorCode code) : ErrorEvent(id, code, messageOf(code)) {}
  OrderedJson toJson() const override;
  int id;
  ErrorCode code;
  QString message;
};

class CameraStateEvent : public EngineEvent {
 public:
  CameraStateEvent(QString cameraId, int slot, QString state, int attempt, std::optional<int> retryInMs,
                   std::optional<QString> reason)
      : cameraId(std::move(cameraId)),
        slot(slot),
        state(std::move(state)),
        attempt(attempt),
        retryInMs(retryInMs),
        reason(std::move(reason)) {}
  OrderedJson toJson() const override;
  QString cameraId;
  int slot;
  QString state;  // a CamPhase name
  int attempt;
  std::optional<int> retryInMs;   // only while reconnecting or offline
  std::optional<QString> reason;  // only in failure states
};

class StatsEvent : public EngineEvent {
 public:
  StatsEvent(QString cameraId, double fps, double kbps, int width, int height)
      : cameraId(std::move(cameraId)), fps(fps), kbps(kbps), width(width), height(height) {}
  OrderedJson toJson() const override;
  QString cameraId;
  double fps;
  double kbps;
  int width;
  int height;
};

// The answer to one command.
using CommandAnswer = std::variant<AckEvent, ErrorEvent>;
// What travels on the engine's event stream.
using StreamEvent = std::variant<CameraStateEvent, StatsEvent>;

const EngineEvent &asEvent(const CommandAnswer &answer);
const EngineEvent &asEvent(const StreamEvent &event);
