#pragma once
// What the wall hands the video bridge per camera, and what it learns back.
#include <QString>
#include <functional>
#include <optional>

#include "core/protocol.h"
#include "core/secret.h"

// One camera that should hold an engine slot. Immutable once built by the wall model.
struct TileSource {
  QString serial;                    // the engine's camera id and device id
  std::optional<Quality> quality;    // fixed (high for cameras recorded continuously); none: the layout decides
  bool busy = false;                 // being recorded now: keeps its quality while it stays in its slot
  std::function<Secret()> password;  // a new Secret on every call
};

// The last known state of one camera; a new value replaces the old one.
struct TileStatus {
  TileStatus() = default;
  explicit TileStatus(QString state, int attempt = 0, std::optional<int> retryMs = std::nullopt,
                      std::optional<QString> reason = std::nullopt)
      : state(std::move(state)), attempt(attempt), retryMs(retryMs), reason(std::move(reason)) {}

  QString state;  // an engine phase name
  int attempt = 0;
  std::optional<int> retryMs;
  std::optional<QString> reason;
  std::optional<double> fps;
  std::optional<double> kbps;
  std::optional<int> width;
  std::optional<int> height;

  bool failed() const;
  // Failed to connect (attempt 1 or more) and the engine's next try waits, is queued or runs.
  bool tryingAgain() const;
  TileStatus withStats(std::optional<double> fps, std::optional<double> kbps, std::optional<int> width,
                       std::optional<int> height) const;
  friend bool operator==(const TileStatus&, const TileStatus&) = default;
};

enum class VideoPhase { stopped, starting, running, failed };
QString toString(VideoPhase phase);  // "VideoPhase.running"
