#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The station's entry among the programs the desktop starts when the user logs on: the XDG
// autostart file "tarnwick-vaviviz.desktop" whose Exec names the running program, quoted.
class StartupEntry {
 public:
  // Whether the entry is there, enabled, and names this program (letter case aside).
  QCoro::Task<bool> isOn() const;
  // Writes or removes the entry; true when that succeeded. Removing a missing entry answers false.
  QCoro::Task<bool> set(bool on) const;

  // "$XDG_CONFIG_HOME/autostart/tarnwick-vaviviz.desktop" (~/.config when that is not set).
  static QString path();
  // The program's full path as the Exec key carries it: quoted and escaped.
  static QString execValue(const QString &program);
};
