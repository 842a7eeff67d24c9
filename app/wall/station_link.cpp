/*
 * Finds the pipe's descriptor in the environment and, through the event loop, turns the pipe's end
 * into a single callback.
 */
#include "app/wall/station_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "app/platform/log.h"

StationLink::StationLink(int fd, std::function<void()> onGone, QObject* parent)
    : QObject(parent),
      fd_(fd),
      onGone_(std::move(onGone)),
      notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, &StationLink::_read);
}

std::optional<int> StationLink::takeFromEnvironment() {
  bool ok = false;
  const int fd = qEnvironmentVariableIntValue(kStationPipeVariable, &ok);
  // Not handed on to what the screen starts in turn.
  qunsetenv(kStationPipeVariable);
  // F_GETFD fails on a descriptor that is not open.
  if (!ok || fd < 0 || ::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  return fd;
}

void StationLink::_read() {
  // Whatever arrives is dropped; only the end counts.
  char bytes[256];
  const ssize_t n = ::read(fd_, bytes, sizeof bytes);
  // Zero bytes means every writer has closed; any other error also counts as the end.
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
  // A pipe at its end stays readable, so the notifier would fire endlessly.
  notifier_->setEnabled(false);
  _log(QStringLiteral("the station has ended: this screen closes"));
  if (auto gone = std::exchange(onGone_, nullptr)) gone();
}
