#pragma once
// An extra screen started by the station reads a pipe from the station on its standard input.
// The station never writes to it: its end (the station gone, however it went) ends the screen.
#include <QObject>
#include <functional>
#include <optional>

class QSocketNotifier;

// The variable the station sets for the screens it starts, naming the pipe's descriptor.
inline constexpr char kStationPipeVariable[] = "TWK_VAVIVIZ_STATION_PIPE";

class StationLink : public QObject {
 public:
  // Watches `fd` (not owned) on this thread; `onGone` runs once, at the pipe's end.
  StationLink(int fd, std::function<void()> onGone, QObject* parent = nullptr);

  // The descriptor named by the variable, when it is set to one that is open; the variable is
  // removed.
  static std::optional<int> takeFromEnvironment();

 private:
  void _read();

  int fd_;
  std::function<void()> onGone_;
  QSocketNotifier* notifier_;
};
