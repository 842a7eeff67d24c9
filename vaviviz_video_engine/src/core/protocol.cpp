/*
 * Maps the protocol's enumerations to the names and messages that leave the engine. Apart from
 * Quality, the lookups index arrays by the enumeration value, so array and enumeration must change
 * together.
 */
#include "core/protocol.h"

QString nameOf(Quality quality) {
  switch (quality) {
    case Quality::low:
      return QStringLiteral("low");
    case Quality::general:
      return QStringLiteral("general");
    case Quality::high:
      return QStringLiteral("high");
  }
  // Reached only by a value outside the enumeration.
  return {};
}

QString nameOf(PtzAction action) {
  static const char *const names[] = {"up", "down", "left", "right", "stop", "zoomIn", "zoomOut"};
  return QString::fromLatin1(names[int(action)]);
}

namespace {

struct _CodeRow {
  const char *name;
  const char *message;
};

// Rows follow ErrorCode: notLive has value 5 and so takes the sixth row. A code inserted in the
// middle needs its row at the same place.
constexpr _CodeRow kCodes[] = {
    {"shuttingDown", "engine is shutting down"},
    {"unsupported", "not supported by this camera"},
    {"sdkTimeout", "SDK did not answer in time"},
    {"sdkRejected", "camera refused"},
    {"unknownCamera", "camera is not assigned"},
    {"notLive", "camera is not live"},
    {"slotBusy", "slot holds another camera"},
    {"slotOutOfRange", "slot is outside the current layout"},
    {"cameraInOtherSlot", "camera is assigned to another slot"},
};

}  // namespace

QString nameOf(ErrorCode code) { return QString::fromLatin1(kCodes[int(code)].name); }
QString messageOf(ErrorCode code) { return QString::fromLatin1(kCodes[int(code)].message); }
