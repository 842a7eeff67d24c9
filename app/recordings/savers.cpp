/*
 * Downloads recordings over HTTP into one local file, either from a single response or by joining
 * the pieces of a playlist in order. Both routes return at once when the target already has bytes;
 * otherwise they fill a .part file beside it and rename that as the last step. A failure removes
 * the partial file and passes the exception on, which errorTypeName can turn into a name. Elapsed
 * time, waits and limits go through a WaitClock, the standard one unless the caller supplies
 * another.
 */
#include "app/recordings/savers.h"

#include "app/api/api_exception.h"
#include "app/api/format_error.h"
#include "app/api/reply_finished.h"
#include "app/api/wait_clock.h"
#include "app/recordings/local_recorder.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHeadLimit{30000};
// Bounds each silent gap in a clip's body, not the whole transfer, so a long clip may take any
// time while data keeps coming.
constexpr milliseconds kStallLimit{30000};
constexpr milliseconds kPlaylistLimit{15000};
constexpr milliseconds kPieceLimit{30000};
constexpr milliseconds kRetryEvery{1000};
constexpr qint64 kNoProgressMs = 90000;

// Qt wants replies deleted from the event loop, since one of their signals may still be on the
// call stack.
struct DeleteLater {
  void operator()(QObject *object) const { object->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

QNetworkRequest _request(const QUrl &url, const QMap<QString, QString> &headers) {
  QNetworkRequest request(url);
  for (auto header = headers.cbegin(); header != headers.cend(); ++header)
    request.setRawHeader(header.key().toUtf8(), header.value().toUtf8());
  // A redirect elsewhere must not take the headers along.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  return request;
}

// A directory or a zero-byte file counts as absent, so an empty leftover is fetched again.
bool _hasBytes(const QString &file) {
  const QFileInfo info(file);
  return info.isFile() && info.size() > 0;
}

// Waits until the reply has news (its head, bytes, or its end), at most `limit`; false when
// nothing came.
QCoro::Task<bool> _news(QNetworkReply *reply, milliseconds limit) {
  QTimer wake;
  wake.setSingleShot(true);
  bool news = false;
  // Restarting the timer at 0 ends the wait from the event loop rather than inside the reply's
  // signal; several signals in a row merely restart it.
  const auto poke = [&wake, &news] {
    news = true;
    wake.start(0);
  };
  // With `wake` as context, the connections end with this call, so `poke` can't touch its dead
  // locals. Signals sent before this point are missed: callers first check for a finished reply or
  // waiting bytes.
  QObject::connect(reply, &QNetworkReply::readyRead, &wake, poke);
  QObject::connect(reply, &QNetworkReply::finished, &wake, poke);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &wake, poke);
  wake.start(limit);
  co_await &wake;  // at the limit, or at once on news
  co_return news;
}

int _status(QNetworkReply *reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// The head of the answer, within `limit`; its status (0 when the connection failed).
QCoro::Task<int> _head(QNetworkReply *reply, milliseconds limit, WaitClock &clock) {
  const qint64 start = clock.nowMs();
  while (!reply->isFinished() && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    // News may come without a status, so the limit covers all rounds together: after 12000 ms of
    // 30000, the next wait gets 18000.
    const milliseconds left = limit - milliseconds(clock.nowMs() - start);
    if (left.count() <= 0 || !co_await _news(reply, clock.real(left))) throw SaveTimeout("no answer in time");
  }
  co_return _status(reply);
}

struct Fetched {
  int status = 0;
  QByteArray body;
};

// One whole request within `limit`.
QCoro::Task<Fetched> _fetch(QNetworkAccessManager &http, QUrl url, QMap<QString, QString> headers, milliseconds limit,
                            WaitClock &clock) {
  ReplyPtr reply(http.get(_request(url, headers)));
  // Here the limit spans head and body together, which suits short playlists and pieces that are
  // held in memory.
  if (!co_await ReplyFinished(reply.get(), clock.real(limit))) {
    reply->abort();
    throw SaveTimeout("no answer in time");
  }
  co_return Fetched{_status(reply.get()), reply->readAll()};
}

QCoro::Task<QStringList> _readPlaylist(QNetworkAccessManager &http, QUrl url, QMap<QString, QString> headers,
                                       WaitClock &clock) {
  const Fetched answer = co_await _fetch(http, url, headers, kPlaylistLimit, clock);
  if (answer.status != 200) throw SaveError("playlist " + std::to_string(answer.status));
  co_return playlistPieces(QString::fromUtf8(answer.body));
}

// Missing ports are filled in with the scheme's default, so an https address without a port
// matches the same host with port 443.
bool _sameOrigin(const QUrl &a, const QUrl &b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port(a.scheme() == QStringLiteral("https") ? 443 : 80) ==
             b.port(b.scheme() == QStringLiteral("https") ? 443 : 80);
}

// The partial file becomes the target.
void _finish(const QString &part, const QString &file) {
  // QFile::rename refuses to overwrite, so an existing target has to go first.
  QFile::remove(file);  // only ever an empty leftover: a target with bytes is never fetched
  if (!QFile::rename(part, file)) throw SaveError("could not name the file");
}

}  // namespace

QCoro::Task<QString> saveClip(QString uri, QString file, QMap<QString, QString> headers, QNetworkAccessManager *client,
                              WaitClock *clock) {
  if (_hasBytes(file)) co_return file;
  WaitClock &time = clock ? *clock : WaitClock::standard();
  QDir().mkpath(QFileInfo(file).absolutePath());
  const QString part = file + QStringLiteral(".part");
  std::unique_ptr<QNetworkAccessManager> own;
  if (!client) {
    // `own` is declared before `reply` and so outlives it; a manager destroyed first would already
    // have deleted the reply, its child.
    own = std::make_unique<QNetworkAccessManager>();
    client = own.get();
  }
  QFile out(part);
  ReplyPtr reply;
  try {
    reply.reset(client->get(_request(QUrl(uri), headers)));
    const int status = co_await _head(reply.get(), kHeadLimit, time);
    if (status != 200) throw SaveError("status " + std::to_string(status));
    // Opened only after a 200, so a refused request creates no file; Truncate drops what an
    // earlier attempt left.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw SaveError("could not write the file");
    for (;;) {
      const QByteArray chunk = reply->readAll();
      if (!chunk.isEmpty() && out.write(chunk) != chunk.size()) throw SaveError("could not write the file");
      // Being finished isn't enough: the last bytes can arrive together with the end, so the
      // buffer must be empty too.
      if (reply->isFinished() && reply->bytesAvailable() == 0) break;
      if (reply->bytesAvailable() == 0 && !co_await _news(reply.get(), time.real(kStallLimit)))
        throw SaveTimeout("no data in time");
    }
    // A broken connection also ends the loop as finished; without this check a cut-off clip would
    // be renamed as a whole one.
    if (reply->error() != QNetworkReply::NoError) throw SaveError("the transfer broke off");
    // Closing writes out buffered bytes before the size is read and the file renamed.
    out.close();
    if (QFileInfo(part).size() == 0) throw SaveError("empty");
    _finish(part, file);
    co_return file;
  } catch (...) {
    if (reply && !reply->isFinished()) reply->abort();
    out.close();
    QFile::remove(part);
    throw;
  }
}

// Appends the playlist's pieces one after another. `written` is both the number of pieces stored
// and the index of the next, so a retry resumes at the same piece.
QCoro::Task<QString> saveCardStretch(QString playlistUri, QString file, QMap<QString, QString> headers,
                                     WaitClock *clock) {
  if (_hasBytes(file)) co_return file;
  WaitClock &time = clock ? *clock : WaitClock::standard();
  QDir().mkpath(QFileInfo(file).absolutePath());
  const QString part = file + QStringLiteral(".part");
  QNetworkAccessManager http;
  QFile out(part);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw SaveError("could not write the file");
  const QUrl playlist(playlistUri);
  try {
    QStringList pieces = co_await _readPlaylist(http, playlist, headers, time);
    if (pieces.isEmpty()) throw SaveError("nothing to fetch");
    qint64 lastProgress = time.nowMs();
    qsizetype written = 0;
    while (written < pieces.size()) {
      // A relative entry is taken from the playlist's own path: seg3.ts listed by /a/list becomes
      // /a/seg3.ts.
      const QUrl piece = playlist.resolved(QUrl(pieces[written]));
      // The token goes to the API's own origin only.
      QMap<QString, QString> pieceHeaders;
      if (_sameOrigin(piece, playlist)) pieceHeaders = headers;
      const Fetched answer = co_await _fetch(http, piece, pieceHeaders, kPieceLimit, time);
      if (answer.status == 200) {
        if (out.write(answer.body) != answer.body.size()) throw SaveError("could not write the file");
        lastProgress = time.nowMs();
        ++written;
      } else if (answer.status == 404) {
        // A 404 on the first piece is a failure; later it marks the end, so a 404 on the fifth
        // piece keeps the first four.
        if (written == 0) throw SaveError("the stretch is not there");
        break;
      } else if (answer.status == 409) {
        // A 409 means try again later. The clock runs from the last stored piece, so retries and
        // failed playlist reads can't go on past 90 seconds without progress.
        if (time.nowMs() - lastProgress > kNoProgressMs) throw SaveTimeout("the camera stopped sending");
        co_await time.wait(kRetryEvery);
        try {
          QStringList fresh = co_await _readPlaylist(http, playlist, headers, time);
          // A list shorter than what is stored would lose the place and is ignored. One of equal
          // length ends the loop: with 4 written and 4 listed, the save is complete.
          if (fresh.size() >= written) pieces = std::move(fresh);
        } catch (const std::exception &) {
          // The next try reads it again.
        }
      } else {
        throw SaveError("piece " + std::to_string(answer.status));
      }
    }
    // Write errors can surface only when the buffer is emptied, so this is checked before the file
    // gets its final name.
    if (!out.flush()) throw SaveError("could not write the file");
    out.close();
    // Reached when a reread playlist turned out empty before the first piece was stored.
    if (written == 0) throw SaveError("empty");
    _finish(part, file);
    co_return file;
  } catch (...) {
    out.close();
    QFile::remove(part);
    throw;
  }
}

// Keeps the order of the lines. Trimming also removes the carriage return of CRLF files, so
// "#EXTM3U\r\na.ts\r\n\r\nb.ts" gives a.ts and b.ts.
QStringList playlistPieces(const QString &text) {
  QStringList pieces;
  for (const QString &line : text.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#'))) pieces.append(trimmed);
  }
  return pieces;
}

// Only builds the path; the Saved folder is created when a save starts.
QString savedClipFile(const QString &folder, const QString &cameraName, const QString &serial, const QDateTime &time,
                      const QString &ext) {
  return folder + QStringLiteral("/Saved/") + safeName(cameraName, serial) + QLatin1Char(' ') + _stamp(time) +
         QLatin1Char('.') + ext;
}

// `error` must hold an exception, as rethrowing a null pointer is undefined. The first matching
// handler wins, so the general ones have to stay last.
QString errorTypeName(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException &) {
    return QStringLiteral("ApiException");
  } catch (const FormatError &) {
    return QStringLiteral("FormatError");
  } catch (const SaveTimeout &) {
    return QStringLiteral("SaveTimeout");
  } catch (const SaveError &) {
    return QStringLiteral("SaveError");
  } catch (const std::exception &) {
    return QStringLiteral("Exception");
  } catch (...) {
    return QStringLiteral("Error");
  }
}
