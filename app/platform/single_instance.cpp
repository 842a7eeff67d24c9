#include "app/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>

#include "app/platform/folders.h"

namespace {

QString socketPath() { return singleInstanceFolder() + QStringLiteral("/vaviviz.sock"); }

const QByteArray kRaise = QByteArrayLiteral("raise ");

}  // namespace

QString singleInstanceFolder() { return appDataFolder() + QStringLiteral("/Tarnwick/Vaviviz"); }

bool claimSingleInstance() {
  const QString folder = singleInstanceFolder();
  if (!QDir().mkpath(folder)) return true;
  const QByteArray path = QFile::encodeName(folder + QStringLiteral("/vaviviz.lock"));
  // Close-on-exec: extra screens started by this station must not inherit the lock.
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open until the process ends
  const int error = errno;
  ::close(fd);
  return error != EWOULDBLOCK;
}

void focusWindowTitled(const QString& title) {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(1000)) return;
  socket.write(kRaise + title.toUtf8() + '\n');
  socket.waitForBytesWritten(1000);
  // Wait for the station to hang up, so the request is read before this process ends.
  socket.waitForDisconnected(1000);
}

RaiseListener::RaiseListener(QString title, std::function<void()> onRaise, QObject* parent)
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
        client->disconnectFromServer();
        if (line == kRaise + title_.toUtf8() && onRaise_) onRaise_();
      });
    }
  });
}

bool RaiseListener::listening() const { return server_->isListening(); }
