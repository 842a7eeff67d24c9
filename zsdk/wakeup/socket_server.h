#pragma once
// One queued TCP connection to a wake-up server: connect, send and close run one at a time in
// the order they were asked for; the connection opens at construction and again at the next
// send after a close, and closes once it has been idle for more than 5 s. Received frames (a
// 4-byte big-endian length, then UTF-8 JSON) go to the text callback. UI thread.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "zsdk/wakeup/socket_data.h"

#include <deque>
#include <functional>

class QTcpSocket;
class QTimer;

class SocketServer : public QObject {
 public:
  using TextCallback = std::function<void(const QString &text)>;

  SocketServer(QString host, quint16 port, TextCallback onText, QObject *parent = nullptr);
  ~SocketServer() override;

  // Connects first when there is no connection; a failed write is retried once over a new one.
  void send(const QByteArray &frame);

  const QString &host() const { return host_; }
  quint16 port() const { return port_; }
  bool connected() const;

 private:
  enum class Kind { connect, send, close };
  struct Event {
    Kind kind;
    QString reason;
    QByteArray bytes;
    bool resend = false;
  };

  void _queue(Event event);
  void _next();
  void _connectServer();
  void _connectDone(const QString &error);
  void _send(const Event &event);
  void _close();
  void _onReadyRead();
  void _onSocketError();
  void _onTick();

  QString host_;
  quint16 port_;
  TextCallback onText_;
  QTcpSocket *socket_ = nullptr;
  SocketData data_;
  qint64 lastTime_ = 0;
  std::deque<Event> queue_;
  bool connecting_ = false;  // a connect holds the queue until it ends
  bool draining_ = false;
  QTimer *idleTimer_ = nullptr;
  QTimer *connectTimer_ = nullptr;
};
