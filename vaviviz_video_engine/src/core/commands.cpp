/*
 * Gives each command its type name and a one-line text of the form type#id(details). The details
 * are a selection: the assign text leaves out device, user and password, the snapshot text the
 * path and the record text the longest duration.
 */
#include "core/commands.h"

namespace {

QString _bool(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

QString SetLayoutCmd::type() const { return QStringLiteral("setLayout"); }
QString SetLayoutCmd::toString() const {
  return QStringLiteral("setLayout#%1(%2, page %3)").arg(id).arg(layout.label()).arg(page);
}

QString AssignCmd::type() const { return QStringLiteral("assign"); }
QString AssignCmd::toString() const {
  // Camera id and quality go in with one call, which fills both places in a single pass, so a
  // percent sign in the id is not taken for a place marker.
  return QStringLiteral("assign#%1(slot %2, camera %3, %4)").arg(id).arg(slot).arg(cameraId, nameOf(quality));
}

QString MoveCmd::type() const { return QStringLiteral("move"); }
QString MoveCmd::toString() const {
  // The fourth place stays empty for a visible slot; command 7 moving cam1 to offscreen slot 12
  // prints move#7(cam1, slot 12, offscreen).
  return QStringLiteral("move#%1(%2, slot %3%4)")
      .arg(id)
      .arg(cameraId)
      .arg(slot)
      .arg(offscreen ? QStringLiteral(", offscreen") : QString());
}

QString UnassignCmd::type() const { return QStringLiteral("unassign"); }
QString UnassignCmd::toString() const { return QStringLiteral("unassign#%1(slot %2)").arg(id).arg(slot); }

QString SetQualityCmd::type() const { return QStringLiteral("setQuality"); }
QString SetQualityCmd::toString() const {
  return QStringLiteral("setQuality#%1(%2, %3)").arg(id).arg(cameraId, nameOf(quality));
}

QString PtzCmd::type() const { return QStringLiteral("ptz"); }
QString PtzCmd::toString() const { return QStringLiteral("ptz#%1(%2, %3)").arg(id).arg(cameraId, nameOf(action)); }

QString SnapshotCmd::type() const { return QStringLiteral("snapshot"); }
QString SnapshotCmd::toString() const { return QStringLiteral("snapshot#%1(%2)").arg(id).arg(cameraId); }

QString RecordCmd::type() const { return QStringLiteral("record"); }
QString RecordCmd::toString() const { return QStringLiteral("record#%1(%2, %3)").arg(id).arg(cameraId, _bool(on)); }

QString AudioCmd::type() const { return QStringLiteral("audio"); }
QString AudioCmd::toString() const {
  return QStringLiteral("audio#%1(%2, listen %3, talk %4)").arg(id).arg(cameraId, _bool(listen), _bool(talk));
}
