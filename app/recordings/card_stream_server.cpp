/*
 * Serves one card stretch at a time to the player over loopback HTTP. serve draws a fresh token
 * and returns the playlist's address; each connection's bytes go to read, which checks the head
 * and spawns answer, and answer fetches from the relay and writes one response. Impl holds the
 * token, playlist, headers and piece numbers being served. Answers wait across awaits, so they
 * compare the token afterwards to learn whether their stretch was replaced.
 */
#include "app/recordings/card_stream_server.h"

#include "app/recordings/card_stream_http.h"

#include "app/api/reply_finished.h"
#include "app/api/wait_clock.h"
#include "app/platform/guard.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <optional>

namespace {

using std::chrono::milliseconds;

constexpr qsizetype kRequestLimitBytes = 8192;
constexpr milliseconds kPlaylistLimit{15000};
constexpr milliseconds kPieceLimit{30000};
constexpr milliseconds kRetryEvery{1000};
constexpr qint64 kNoProgressMs = 90000;
const QByteArray kPlaylistName = QByteArrayLiteral("index.m3u8");
// The dynamic property that marks a socket whose one request has been taken.
const char* const kAnswered = "cardStreamAnswered";

bool sameOrigin(const QUrl& a, const QUrl& b) {
  // Fills in the scheme's default port, so an https address with ":443" and one without a port
  // count as equal.
  const auto port = [](const QUrl& u) { return u.port(u.scheme() == QStringLiteral("https") ? 443 : 80); };
  return a.scheme() == b.scheme() && a.host() == b.host() && port(a) == port(b);
}

void write(QTcpSocket* socket, const CardAnswer& answer, const CardAsk& ask) {
  socket->write(cardResponse(answer, ask));
  // Qt sends what is still in the write buffer before it closes the connection.
  socket->disconnectFromHost();
}

struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

// Shared with the fetches under way: a fetch outlives the server that started it until its reply
// is taken back (a reply that went with its manager would never end the fetch's wait).
using Http = std::shared_ptr<QNetworkAccessManager>;

}  // namespace

struct CardStreamServer::Impl {
  explicit Impl(WaitClock& c) : http(new QNetworkAccessManager, DeleteLater()), clock(c) {}

  QTcpServer server;
  Http http;
  WaitClock& clock;
  QByteArray token;  // the first step of every path of the stretch served now; empty: none
  QUrl playlist;
  QMap<QString, QString> headers;
  CardPieces pieces;
  qint64 lastProgressMs = 0;
  // Raised and lowered only by answer.
  int open = 0;

  void closeRequests() {
    // abort makes a connected socket emit disconnected, which in turn aborts the relay request its
    // fetch waits for.
    for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) socket->abort();
  }

  // One request of the relay, within `limit`; status 502 when it could not be made, 504 when no
  // answer came in time. A player that hangs up ends it.
  static QCoro::Task<CardAnswer> fetch(Http http, QPointer<QTcpSocket> socket, QUrl url, QMap<QString, QString> headers,
                                       milliseconds limit) {
    QNetworkRequest request(url);
    for (auto h = headers.cbegin(); h != headers.cend(); ++h)
      request.setRawHeader(h.key().toUtf8(), h.value().toUtf8());
    // A redirect elsewhere must not take the headers along.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(http->get(request));
    QNetworkReply* raw = reply.get();
    // The reply is the context object, so this connection ends with it.
    QObject::connect(socket, &QTcpSocket::disconnected, raw, [raw] { raw->abort(); });
    const bool ended = co_await ReplyFinished(raw, limit);
    if (!ended) {
      raw->abort();
      co_return CardAnswer{504, {}, {}};
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An error status from the relay, 409 among them, is passed on as it is; 502 is for a reply
    // without any status or one that was aborted.
    if (!status.isValid() || raw->error() == QNetworkReply::OperationCanceledError) co_return CardAnswer{502, {}, {}};
    co_return CardAnswer{status.toInt(), raw->header(QNetworkRequest::ContentTypeHeader).toString().toUtf8(),
                         raw->readAll()};
  }

  static QCoro::Task<> answer(QPointer<CardStreamServer> self, QPointer<QTcpSocket> socket, CardAsk ask) {
    const QByteArray token = self->d_->token;
    // Tested after each await: the server may be deleted, the player may have hung up, or another
    // stretch may be served.
    const auto gone = [&] {
      return !self || !socket || socket->state() != QAbstractSocket::ConnectedState || self->d_->token != token;
    };
    ++self->d_->open;
    // Lowers the count on each way out of the coroutine. It keeps its own QPointer because the
    // server may go first.
    struct Count {
      QPointer<CardStreamServer> self;
      ~Count() {
        if (self) --self->d_->open;
      }
    } count{self};

    // The 2 stands for the slashes around the token: with 32 hex digits the name starts at index
    // 34.
    const QByteArray name = ask.target.mid(token.size() + 2);
    CardAnswer answer;
    if (name == kPlaylistName) {
      answer = co_await fetch(self->d_->http, socket, self->d_->playlist, self->d_->headers,
                              self->d_->clock.real(kPlaylistLimit));
      if (gone()) co_return;
      if (answer.status == 200) {
        answer.body = self->d_->pieces.rewrite(self->d_->playlist, answer.body);
        answer.type = "application/vnd.apple.mpegurl";
      }
    } else {
      const std::optional<QUrl> found = self->d_->pieces.piece(name);
      if (!found) {
        write(socket, CardAnswer{404, {}, {}}, ask);
        co_return;
      }
      const QUrl piece = *found;
      // The token goes to the relay's own origin only.
      const QMap<QString, QString> headers =
          sameOrigin(piece, self->d_->playlist) ? self->d_->headers : QMap<QString, QString>();
      for (;;) {
        answer = co_await fetch(self->d_->http, socket, piece, headers, self->d_->clock.real(kPieceLimit));
        if (gone()) co_return;
        // Anything but "not sent yet" is the piece's answer.
        if (answer.status != 409) break;
        // Counts from the last piece delivered to any request, not from this request's start. With
        // the last one at 10000 ms, a 409 at 100001 ms gives up.
        if (self->d_->clock.nowMs() - self->d_->lastProgressMs > kNoProgressMs) {
          answer = CardAnswer{504, {}, {}};
          break;
        }
        co_await self->d_->clock.wait(kRetryEvery);
        if (gone()) co_return;
      }
      if (answer.status == 200) self->d_->lastProgressMs = self->d_->clock.nowMs();
    }
    write(socket, answer, ask);
  }

  // Reads the request's head once it is whole; one request per connection.
  void read(CardStreamServer* self, QTcpSocket* socket) {
    if (socket->property(kAnswered).toBool()) return;
    // peek leaves the bytes in the socket, so a head arriving in parts is looked at from its start
    // on the next readyRead.
    const QByteArray seen = socket->peek(kRequestLimitBytes);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
      if (seen.size() >= kRequestLimitBytes) {
        socket->setProperty(kAnswered, true);
        write(socket, CardAnswer{400, {}, {}}, CardAsk{});
      }
      return;
    }
    socket->setProperty(kAnswered, true);
    socket->read(end + 4);
    const CardAsk ask = cardAskOf(seen.left(end));
    if (ask.method != "GET") {
      write(socket, CardAnswer{ask.method.isEmpty() ? 400 : 405, {}, {}}, ask);
      return;
    }
    // The empty token is tested by itself, because without it the prefix would be "//" and a
    // stopped server would accept such a path.
    if (token.isEmpty() || !ask.target.startsWith('/' + token + '/')) {
      write(socket, CardAnswer{404, {}, {}}, ask);
      return;
    }
    spawn(answer(self, socket, ask));
  }
};

CardStreamServer::CardStreamServer(QObject* parent, WaitClock* clock)
    : QObject(parent), d_(std::make_unique<Impl>(clock ? *clock : WaitClock::standard())) {
  connect(&d_->server, &QTcpServer::newConnection, this, [this] {
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = d_->server.nextPendingConnection()) {
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { d_->read(this, socket); });
    }
  });
}

CardStreamServer::~CardStreamServer() { d_->closeRequests(); }

QString CardStreamServer::serve(const CardPlaylist& playlist) {
  // Clears the old piece numbers and token first, so that the new stretch counts from 0.
  stop();
  // Port 0 lets the system choose. stop() leaves the server listening, so later stretches use the
  // same port.
  if (!d_->server.isListening() && !d_->server.listen(QHostAddress::LocalHost, 0)) return QString();
  QRandomGenerator& random = *QRandomGenerator::system();
  QByteArray bytes(16, Qt::Uninitialized);
  for (char& b : bytes) b = char(random.bounded(256));
  d_->token = bytes.toHex();
  d_->playlist = QUrl(playlist.url);
  d_->headers = playlist.headers;
  // The wait for a stalled camera is counted from here until a first piece arrives.
  d_->lastProgressMs = d_->clock.nowMs();
  return QStringLiteral("http://127.0.0.1:%1/%2/%3")
      .arg(d_->server.serverPort())
      .arg(QString::fromLatin1(d_->token), QString::fromLatin1(kPlaylistName));
}

void CardStreamServer::stop() {
  // The token goes before the sockets are closed: an answer that wakes up from the hang-up finds
  // it changed and writes nothing.
  d_->token.clear();
  d_->headers.clear();
  d_->pieces.clear();
  d_->closeRequests();
}

int CardStreamServer::openRequests() const { return d_->open; }
