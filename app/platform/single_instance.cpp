#include "app/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/platform/folders.h"

namespace {

QString socketPath() { return singleInstanceFolder() + QStringLiteral("/vaviviz.sock"); }

const QByteArray kRaise = QByteArrayLiteral("raise ");
const QByteArray kRaised = QByteArrayLiteral("raised");

// Waits at most `wait` for the lock on `fd`; true once this process holds it. flock has no time
// limit of its own: the blocking call runs on a thread of its own, which a lock that never comes
// leaves blocked until the process ends (which it then does at once).
bool waitForLock(int fd, std::chrono::milliseconds wait) {
  struct Claim {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool held = false;
  };
  auto claim = std::make_shared<Claim>();
  std::thread([claim, fd] {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    std::lock_guard lock(claim->mutex);
    claim->finished = true;
    claim->held = rc == 0;
    claim->done.notify_all();
  }).detach();
  std::unique_lock lock(claim->mutex);
  claim->done.wait_for(lock, wait, [&] { return claim->finished; });
  return claim->held;
}

}  // namespace

QString singleInstanceFolder() { return appDataFolder() + QStringLiteral("/Tarnwick/Vaviviz"); }

bool claimSingleInstance(std::chrono::milliseconds wait) {
  const QString folder = singleInstanceFolder();
  if (!QDir().mkpath(folder)) return true;
  const QByteArray path = QFile::encodeName(folder + QStringLiteral("/vaviviz.lock"));
  // Close-on-exec: extra screens started by this station must not inherit the lock.
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open until the process ends
  const int error = errno;
  if (error == EWOULDBLOCK && wait.count() > 0) return waitForLock(fd, wait);  // fd stays open
  ::close(fd);
  return error != EWOULDBLOCK;
}

bool focusWindowTitled(const QString& title) {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kRaise + title.toUtf8() + '\n');
  socket.waitForBytesWritten(1000);
  // The station answers, then hangs up: the request is read before this process ends.
  QByteArray answer;
  while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(1000)) {
  }
  if (socket.canReadLine() || socket.bytesAvailable() > 0) answer = socket.readLine(64).trimmed();
  socket.waitForDisconnected(1000);
  return answer == kRaised;
}

RaiseListener::RaiseListener(QString title, std::function<bool()> onRaise, QObject* parent)
    : QObject(parent), title_(std::move(title)), onRaise_(std::move(onRaise)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString path = socketPath();
  // This process holds the lock, so a socket file left here belongs to a station that died.
  QLocalServer::removeServer(path);
  server_->listen(path);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, client, [this, client] {
        if (!client->canReadLine()) {
          if (client->bytesAvailable() > 1024) client->abort();  // not one of ours
          return;
        }
        const QByteArray line = client->readLine(1024).trimmed();
        const bool raised = line == kRaise + title_.toUtf8() && onRaise_ && onRaise_();
        if (raised) client->write(kRaised + '\n');
        client->disconnectFromServer();
      });
    }
  });
}

bool RaiseListener::listening() const { return server_->isListening(); }
