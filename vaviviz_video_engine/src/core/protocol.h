#pragma once
// The enumerations that cross between the wall and the engine. Their names travel in JSON and in
// log texts.
#include <QString>

enum class Quality { low, general, high };
enum class PtzAction { up, down, left, right, stop, zoomIn, zoomOut };
enum class ErrorCode {
  shuttingDown,
  unsupported,
  sdkTimeout,
  sdkRejected,
  unknownCamera,
  notLive,
  slotBusy,
  slotOutOfRange,
  cameraInOtherSlot,
};

QString nameOf(Quality quality);
QString nameOf(PtzAction action);
QString nameOf(ErrorCode code);

// The one message of a code. sdkRejected has two: "camera refused" when a live-camera call
// answered false, `sdkCallFailed` for any other failure.
QString messageOf(ErrorCode code);
inline constexpr char sdkCallFailed[] = "SDK call failed";
