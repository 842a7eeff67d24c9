/*
 * Puts connects, sends and closes through one queue, so that each step finds the socket as the one
 * before left it. _next drains the queue until it is empty or a connect starts; _connectDone ends
 * that pause, whether by success, error or timeout. Once connected, socket errors and the idle
 * timer do not close the socket directly but queue a close.
 */
#include "zsdk/wakeup/socket_server.h"

#include "zsdk/zr_log/zr_log.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

namespace {

constexpr int kIdleTickMs = 5000;
constexpr qint64 kIdleSeconds = 5;
constexpr int kConnectTimeoutMs = 5000;

qint64 _now() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

SocketServer::SocketServer(QString host, quint16 port, TextCallback onText, QObject *parent)
    : QObject(parent), host_(std::move(host)), port_(port), onText_(std::move(onText)) {
  lastTime_ = _now();
  idleTimer_ = new QTimer(this);
  idleTimer_->setInterval(kIdleTickMs);
  connect(idleTimer_, &QTimer::timeout, this, [this] { _onTick(); });
  idleTimer_->start();
  connectTimer_ = new QTimer(this);
  connectTimer_->setSingleShot(true);
  connect(connectTimer_, &QTimer::timeout, this, [this] { _connectDone(QStringLiteral("connect timeout")); });
  _queue({Kind::connect, QStringLiteral("connect init"), {}});
}

SocketServer::~SocketServer() {
  // Cut off first, so that abort's signals do not call into an object being destroyed.
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
}

bool SocketServer::connected() const {
  return socket_ && !connecting_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void SocketServer::send(const QByteArray &frame) {
  if (!socket_) _queue({Kind::connect, QStringLiteral("send connect"), {}});
  _queue({Kind::send, QStringLiteral("send"), frame});
}

void SocketServer::_queue(Event event) {
  queue_.push_back(std::move(event));
  _next();
}

void SocketServer::_next() {
  // Events queued while one is handled wait for the loop below.
  if (draining_) return;
  draining_ = true;
  while (!connecting_ && !queue_.empty()) {
    const Event event = std::move(queue_.front());
    queue_.pop_front();
    switch (event.kind) {
      case Kind::connect:
        // A connect that finds a socket does nothing, so asking twice still opens one connection.
        if (!socket_) _connectServer();
        break;
      case Kind::send:
        _send(event);
        break;
      case Kind::close:
        _close();
        break;
    }
  }
  draining_ = false;
}

void SocketServer::_connectServer() {
  lastTime_ = _now();
  // Set before connectToHost, so a failure signalled from inside that call is still taken as the
  // end of this connect.
  connecting_ = true;
  socket_ = new QTcpSocket(this);
  connect(socket_, &QTcpSocket::connected, this, [this] { _connectDone({}); });
  connect(socket_, &QTcpSocket::errorOccurred, this, [this] { _onSocketError(); });
  connect(socket_, &QTcpSocket::disconnected, this, [this] { _onSocketError(); });
  connect(socket_, &QTcpSocket::readyRead, this, [this] { _onReadyRead(); });
  connectTimer_->start(kConnectTimeoutMs);
  socket_->connectToHost(host_, port_);
}

void SocketServer::_connectDone(const QString &error) {
  // Success, error and timeout can each get here for one connect; the first ends it and the rest
  // are ignored.
  if (!connecting_) return;
  connecting_ = false;
  connectTimer_->stop();
  if (error.isEmpty()) {
    lastTime_ = _now();
    // Half a frame from an earlier connection must not be joined to this one's bytes.
    data_.clear();
  } else {
    // No connection: the sends queued behind it find none and are dropped.
    _close();
    queue_.push_back({Kind::close, QStringLiteral("connectServer Error ") + error, {}});
  }
  _next();
}

void SocketServer::_send(const Event &event) {
  if (!socket_) return;
  const bool written =
      socket_->state() == QAbstractSocket::ConnectedState && socket_->write(event.bytes) == event.bytes.size();
  if (written) {
    socket_->flush();
    return;
  }
  const QString error = socket_->errorString();
  // The order matters: the broken socket must go before the connect, which does nothing while a
  // socket exists, and the frame comes last.
  queue_.push_back({Kind::close, QStringLiteral("send Error ") + error, {}});
  // One retry over a new connection; a retry that fails again is dropped.
  if (!event.resend) {
    queue_.push_back({Kind::connect, QStringLiteral("send Error reConnect"), {}});
    queue_.push_back({Kind::send, QStringLiteral("send Error reSend"), event.bytes, true});
  }
}

void SocketServer::_close() {
  if (!socket_) return;
  QTcpSocket *socket = socket_;
  // Cleared and cut off before abort, whose signals would otherwise queue another close. Deletion
  // waits for the event loop, since this may run inside one of the socket's own signals.
  socket_ = nullptr;
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  data_.clear();
}

void SocketServer::_onReadyRead() {
  if (!socket_) return;
  lastTime_ = _now();
  bool tooLong = false;
  const QStringList texts = data_.push(socket_->readAll(), &tooLong);
  // Texts that came ahead of the over-long length in the same read are dropped with it.
  if (tooLong) {
    ZRLog::file(QStringLiteral("wake-up server %1:%2 sent a frame over 1 MiB; closing").arg(host_).arg(port_));
    _queue({Kind::close, QStringLiteral("readServer Error frame too long"), {}});
    return;
  }
  for (const QString &text : texts) onText_(text);
}

void SocketServer::_onSocketError() {
  if (!socket_) return;
  if (connecting_) {
    _connectDone(socket_->errorString());
    return;
  }
  _queue({Kind::close, QStringLiteral("readServer Error ") + socket_->errorString(), {}});
}

void SocketServer::_onTick() {
  // Whole seconds are compared: 5.9 s counts as 5 and stays open, 6 s closes. With a tick every 5
  // s, a connection last active right at one tick closes at the second tick after it. Connecting
  // and received bytes renew lastTime_; sends do not.
  if ((_now() - lastTime_) / 1000 > kIdleSeconds) _queue({Kind::close, QStringLiteral("close timeout"), {}});
}
