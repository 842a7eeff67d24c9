#pragma once
// One main station per user: an exclusive lock on "vaviviz.lock", and a per-user local socket
// beside it on which the running station hears a second start's request to come forward.
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class QLocalServer;

// "Vaviviz" inside "Tarnwick" under the per-user application-data folder.
QString singleInstanceFolder();

// True when this process may run as the main station: it got the lock (held until the process
// ends), or the lock could not be tried at all (the station then starts without the guarantee).
// A lock held by another process is waited for at most `wait`.
bool claimSingleInstance(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Asks the running main station to bring its window titled `title` forward; true when it did. A
// station whose window has closed (it is on its way out) answers that it did not.
bool focusWindowTitled(const QString& title);

// Serves the requests of focusWindowTitled for this process's window. `onRaise` answers whether
// the window was there to come forward.
class RaiseListener : public QObject {
  Q_OBJECT
 public:
  RaiseListener(QString title, std::function<bool()> onRaise, QObject* parent = nullptr);
  bool listening() const;

 private:
  QString title_;
  std::function<bool()> onRaise_;
  QLocalServer* server_;
};
