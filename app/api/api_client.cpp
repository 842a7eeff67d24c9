/*
 * Sends the app's REST requests and turns each reply into a JSON value or an ApiException. The
 * public verbs all go through _send, which has _attempt make one HTTP exchange and, on a 401 to an
 * authorised request, has _renew obtain a newer token before one retry. Requests that meet a 401
 * while a renewal is running share it through _renewal and resume with its outcome. A client that
 * follows the station polls the store for a newer token instead of renewing. The methods are
 * coroutines on one thread, so shared state such as _access can change at each co_await.
 */
#include "app/api/api_client.h"

#include "app/api/api_exception.h"
#include "app/api/json_read.h"
#include "app/api/reply_finished.h"

#include <QCoro/QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <vector>

namespace {

// _runRenewal tells a time-out from an unreachable server by comparing against this sentence, so
// it must stay different from kUnreachable.
const QString kNoAnswer = QStringLiteral("The server did not answer. Check the connection.");
const QString kUnreachable = QStringLiteral("Could not reach the server. Check the connection.");
const QString kEnded = QStringLiteral("Your session has ended. Sign in again.");
// An extra screen reads the station's tokens under these same two names, so both processes must
// agree on them.
const QString kAccessKey = QStringLiteral("twk_vaviviz_access");
const QString kRefreshKey = QStringLiteral("twk_vaviviz_refresh");
// How often an extra screen looks at the store for the station's renewed token.
constexpr std::chrono::milliseconds kStationPoll{250};

// Leaves deletion to the event loop: Qt does not allow a reply to be deleted directly in a slot on
// its finished signal, and a waiting coroutine may resume from there.
struct DeleteLater {
  void operator()(QObject *object) const { object->deleteLater(); }
};

// HTML form encoding: a space becomes "+".
QByteArray _formEncoded(const QString &text) {
  static const char hex[] = "0123456789ABCDEF";
  QByteArray out;
  // Works on UTF-8 bytes, not characters: "é" is C3 A9 and becomes "%C3%A9". The unsigned cast
  // keeps u >> 4 within 0 to 15 where char is signed; a negative value would index before the
  // table.
  for (const char c : text.toUtf8()) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '*' || u == '-' ||
        u == '.' || u == '_') {
      out.append(c);
    } else if (u == ' ') {
      out.append('+');
    } else {
      out.append('%');
      out.append(hex[u >> 4]);
      out.append(hex[u & 0xf]);
    }
  }
  return out;
}

// The body's text by the charset of its Content-Type: bare "application/json" is UTF-8, a known
// charset is honoured, anything else is Latin-1.
QString _bodyText(const QByteArray &body, const QByteArray &contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mediaType = parts.value(0).trimmed().toLower();
  std::optional<QStringConverter::Encoding> encoding;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    if (parameter.toLower().startsWith("charset=")) {
      QByteArray name = parameter.mid(8).trimmed();
      // A quoted name such as "utf-8" loses its quotes first, as the lookup would not know it with
      // them.
      if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
      encoding = QStringConverter::encodingForName(name.constData());
      if (!encoding) encoding = QStringConverter::Latin1;
    }
  }
  // Reached without an encoding only when no charset was named; an unknown one has already become
  // Latin-1, even for JSON.
  if (!encoding) encoding = mediaType == "application/json" ? QStringConverter::Utf8 : QStringConverter::Latin1;
  QStringDecoder decoder(*encoding);
  return decoder.decode(body);
}

// Null for an empty text, the JSON value it holds, or the raw text when it is not JSON.
QJsonValue _decode(const QString &text) {
  if (text.isEmpty()) return QJsonValue::Null;
  QJsonParseError error{};
  // Wrapped in an array so that a bare string, number or literal parses too.
  const QJsonDocument document = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &error);
  // The size check rejects text that became valid only through the added brackets: "1,2" parses as
  // an array of two and blank text as an empty one, so both come back as raw text.
  if (error.error == QJsonParseError::NoError && document.array().size() == 1) return document.array().at(0);
  return text;
}

// Both keys must be present, so an ordinary object that merely has a "data" field is returned
// whole.
QJsonValue _unwrap(const QJsonValue &value) {
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    if (object.contains(QLatin1String("data")) && object.contains(QLatin1String("success")))
      return object.value(QLatin1String("data"));
  }
  return value;
}

// The sentence of an error reply, or an empty text.
QString _message(const QJsonValue &decoded) {
  if (decoded.isObject()) {
    const QJsonValue taken = jsonEither(decoded.toObject(), QStringLiteral("error"), QStringLiteral("message"));
    return taken.isString() ? taken.toString().trimmed() : QString();
  }
  if (decoded.isString()) {
    const QString text = decoded.toString();
    // A longer body, such as an HTML error page, is no sentence for a user; the empty result makes
    // _send fall back to "Request failed (502)." or the like.
    if (text.size() < 200) return text.trimmed();
  }
  return QString();
}

// The sentence for a finished reply that brought no usable HTTP answer, or nothing. Codes below 100
// are transport failures; a redirect the policy refused still is an answer.
std::optional<QString> _withoutAnswer(const QNetworkReply &reply) {
  const QNetworkReply::NetworkError error = reply.error();
  // HTTP errors have codes above this range, so a 404 still counts as an answer. A connection lost
  // in the middle of a body counts as a failure even though a status had already arrived.
  const bool transportFailed = error > QNetworkReply::NoError && error < 100 &&
                               error != QNetworkReply::InsecureRedirectError &&
                               error != QNetworkReply::TooManyRedirectsError;
  if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !transportFailed) return std::nullopt;
  return error == QNetworkReply::TimeoutError ? kNoAnswer : kUnreachable;
}

// Kept out of the coroutine: g++ 12 rejects initializer lists in coroutine bodies.
QByteArray _refreshBody(const QString &refreshToken) {
  return QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), refreshToken}}).toJson(QJsonDocument::Compact);
}

}  // namespace

// Holds copies of what is needed from a reply, so the QNetworkReply can be released as soon as
// _attempt ends.
struct ApiClient::Answer {
  int status = 0;
  QByteArray body;
  QByteArray contentType;

  QJsonValue decoded() const { return _decode(_bodyText(body, contentType)); }
};

// The renewal in flight: every request that meets a 401 meanwhile waits for its outcome.
struct ApiClient::Renewal {
  // The awaiter only points at the renewal: g++ 12 may copy what co_await is given.
  struct Wait {
    Renewal *renewal;
    bool await_ready() const noexcept { return renewal->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) { renewal->waiters.push_back(waiter); }
    Renewed await_resume() const noexcept { return *renewal->outcome; }
  };

  // Empty while the renewal runs. Once it is set, await_ready lets a late waiter pass without
  // suspending.
  std::optional<Renewed> outcome;
  std::vector<std::coroutine_handle<>> waiters;

  // The outcome is stored before anyone resumes because await_resume dereferences it. Waiters run
  // inside this loop, so the list is first moved out and nothing they do can change the sequence
  // being walked.
  void finish(Renewed result) {
    outcome = result;
    for (auto waiter : std::exchange(waiters, {})) waiter.resume();
  }
};

// The tokens start empty; restore() must be called to load stored ones. The network manager is a
// child of this object and is destroyed with it.
ApiClient::ApiClient(_FileMap store, QString origin, QObject *parent)
    : QObject(parent), _http(new QNetworkAccessManager(this)), _store(std::move(store)), _origin(std::move(origin)) {
  // The bearer token must never reach another origin through a redirect.
  _http->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

ApiClient::~ApiClient() = default;

QCoro::Task<QJsonValue> ApiClient::get(QString path, ApiQuery query) {
  co_return co_await _send(QStringLiteral("GET"), std::move(path), true, std::nullopt, std::move(query),
                           kRequestTimeout);
}

QCoro::Task<QJsonValue> ApiClient::post(QString path, QJsonObject body, bool auth, std::chrono::milliseconds timeout) {
  co_return co_await _send(QStringLiteral("POST"), std::move(path), auth, std::move(body), {}, timeout);
}

QCoro::Task<QJsonValue> ApiClient::put(QString path, QJsonObject body) {
  co_return co_await _send(QStringLiteral("PUT"), std::move(path), true, std::move(body), {}, kRequestTimeout);
}

QCoro::Task<QJsonValue> ApiClient::del(QString path) {
  co_return co_await _send(QStringLiteral("DELETE"), std::move(path), true, std::nullopt, {}, kRequestTimeout);
}

// The product is cut to whole milliseconds: 20000 ms at a factor of 0.01 gives 200 ms.
std::chrono::milliseconds ApiClient::_scaled(std::chrono::milliseconds timeout) const {
  return std::chrono::milliseconds(static_cast<qint64>(timeout.count() * _timeScale));
}

// Parameters are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by then. `path` must already be encoded, with ids passed through
// pathSegment.
QCoro::Task<QJsonValue> ApiClient::_send(QString method, QString path, bool auth, std::optional<QJsonObject> body,
                                         ApiQuery query, std::chrono::milliseconds timeout) {
  if (_origin.isEmpty()) throw ApiException(0, kUnreachable);
  QUrl url(_origin + path);
  if (!query.isEmpty()) {
    QByteArray encoded;
    for (const auto &[name, value] : query) {
      if (!encoded.isEmpty()) encoded.append('&');
      encoded.append(_formEncoded(name)).append('=').append(_formEncoded(value));
    }
    // The names and values are already encoded, so the query is handed over as finished text
    // rather than encoded again.
    url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
  }
  std::optional<QByteArray> bytes;
  if (body) bytes = QJsonDocument(*body).toJson(QJsonDocument::Compact);

  // Remembered before the request because _access may change while it waits. Following the
  // station, _renew needs to know which token was refused to recognise a different one.
  const QString sentWith = _access;
  Answer answer = co_await _attempt(method.toLatin1(), url, auth, bytes, timeout);
  // Without `auth` a 401 is an ordinary error, reported with the server's own sentence, and leaves
  // the session alone.
  if (answer.status == 401 && auth) {
    switch (co_await _renew(sentWith)) {
      case Renewed::yes:
        // _attempt reads _access afresh, so this retry carries the new token. It is the last one:
        // a further 401 ends the session below.
        answer = co_await _attempt(method.toLatin1(), url, auth, bytes, timeout);
        break;
      case Renewed::refused:
        break;
      // The server was not heard: the session may still be good, so the tokens stay.
      case Renewed::noAnswer:
        throw ApiException(0, kNoAnswer);
      case Renewed::unreachable:
        throw ApiException(0, kUnreachable);
    }
  }
  // Catches both a refused renewal, where the first 401 is still in `answer`, and a retry that was
  // refused again. Tokens are cleared before onExpired so that the callback finds the client
  // signed out.
  if (answer.status == 401 && auth) {
    clear();
    if (onExpired) onExpired();
    throw ApiException(401, kEnded);
  }
  const QJsonValue decoded = answer.decoded();
  // Only a success is unwrapped; an error keeps its whole object, since _message looks for "error"
  // and "message" at its top level.
  if (answer.status >= 200 && answer.status <= 299) co_return _unwrap(decoded);
  QString message = _message(decoded);
  if (message.isEmpty()) message = QStringLiteral("Request failed (%1).").arg(answer.status);
  throw ApiException(answer.status, message);
}

QCoro::Task<ApiClient::Answer> ApiClient::_attempt(QByteArray method, QUrl url, bool auth,
                                                   std::optional<QByteArray> body, std::chrono::milliseconds timeout) {
  QNetworkRequest request(url);
  request.setRawHeader("Accept", "application/json");
  if (body) request.setRawHeader("Content-Type", "application/json");
  // With no token held the request still goes out, without the header, and the server's 401 then
  // leads into _renew.
  if (auth && !_access.isEmpty()) request.setRawHeader("Authorization", "Bearer " + _access.toUtf8());
  std::unique_ptr<QNetworkReply, DeleteLater> reply(body ? _http->sendCustomRequest(request, method, *body)
                                                         : _http->sendCustomRequest(request, method));
  if (!co_await ReplyFinished(reply.get(), _scaled(timeout))) {
    reply->abort();
    throw ApiException(0, kNoAnswer);
  }
  if (const auto sentence = _withoutAnswer(*reply)) throw ApiException(0, *sentence);
  Answer answer;
  answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  answer.contentType = reply->rawHeader("Content-Type");
  // The body of an authorised 401 is skipped because _send renews or ends the session without
  // reading it. A 401 without `auth` keeps its body for the error sentence.
  if (!(answer.status == 401 && auth)) answer.body = reply->readAll();
  co_return answer;
}

QCoro::Task<ApiClient::Renewed> ApiClient::_renew(QString refused) {
  if (_stationWait) {
    // Another request already found the station's newer token.
    if (!_access.isEmpty() && _access != refused) co_return Renewed::yes;
  } else if (_refresh.isEmpty()) {
    co_return Renewed::refused;
  }
  // The local shared_ptr keeps the renewal alive while this request is suspended, as Wait holds
  // just a raw pointer to it.
  if (auto running = _renewal) co_return co_await Renewal::Wait{running.get()};
  QPointer<ApiClient> self(this);
  auto renewal = std::make_shared<Renewal>();
  // Published before the first co_await, so that a request refused in the meantime joins this
  // renewal instead of starting a second one.
  _renewal = renewal;
  Renewed outcome = Renewed::refused;
  if (_stationWait)
    outcome = co_await _awaitStation(refused, *_stationWait);
  else
    outcome = co_await _runRenewal(_refresh);
  // Withdrawn before finish(), which runs the waiters at once: a request started from there must
  // not join a renewal that is already over. The client may have been destroyed meanwhile, hence
  // the check of `self` before any member is used.
  if (self && _renewal == renewal) _renewal.reset();
  renewal->finish(outcome);
  co_return outcome;
}

QCoro::Task<ApiClient::Renewed> ApiClient::_awaitStation(QString refused, std::chrono::milliseconds wait) {
  QPointer<ApiClient> self(this);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Another process writes the tokens, so the store is reloaded on each pass.
    _store.reload();
    const QString access = _store.read(kAccessKey).value_or(QString());
    if (!access.isEmpty() && access != refused) {
      _access = access;
      _refresh = _store.read(kRefreshKey).value_or(QString());
      co_return Renewed::yes;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after the read, so the store is consulted at least once even with a wait of zero.
    if (left.count() <= 0) co_return Renewed::refused;
    // The last sleep is shortened to the time left: with 100 ms to go it lasts 100 ms, not 250.
    co_await QCoro::sleepFor(std::min(left, kStationPoll));
    // The client went while this waited: nothing of it may be touched.
    if (!self) co_return Renewed::noAnswer;
  }
}

QCoro::Task<ApiClient::Renewed> ApiClient::_runRenewal(QString refreshToken) {
  QNetworkRequest request(QUrl(_origin + QStringLiteral("/v2/auth/refresh")));
  request.setRawHeader("Content-Type", "application/json");
  std::unique_ptr<QNetworkReply, DeleteLater> reply(_http->post(request, _refreshBody(refreshToken)));
  if (!co_await ReplyFinished(reply.get(), _scaled(kRenewalTimeout))) {
    reply->abort();
    co_return Renewed::noAnswer;
  }
  if (const auto sentence = _withoutAnswer(*reply))
    co_return *sentence == kNoAnswer ? Renewed::noAnswer : Renewed::unreachable;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // A server error is no verdict on the refresh token.
  if (status >= 500) co_return Renewed::unreachable;
  // Any other status counts as the server's verdict on the refresh token, and _send then ends the
  // session.
  if (status != 200) co_return Renewed::refused;
  const QJsonValue reply200 = _unwrap(_decode(_bodyText(reply->readAll(), reply->rawHeader("Content-Type"))));
  const QJsonObject tokens = jsonObject(reply200);
  const QString access = jsonText(tokens.value(QLatin1String("access_token")));
  // A 200 without an access token is treated like a refusal, before the held tokens are
  // overwritten.
  if (access.isEmpty()) co_return Renewed::refused;
  setTokens(access, jsonText(tokens.value(QLatin1String("refresh_token"))));
  co_return Renewed::yes;
}

void ApiClient::restore() {
  _access = _store.read(kAccessKey).value_or(QString());
  _refresh = _store.read(kRefreshKey).value_or(QString());
}

void ApiClient::followStation(std::chrono::milliseconds wait) { _stationWait = wait; }

// A renewal reply without a refresh token leaves the held one in use. When following the station
// the store is left untouched.
void ApiClient::setTokens(const QString &access, const QString &refresh) {
  _access = access;
  if (!refresh.isEmpty()) _refresh = refresh;
  if (_stationWait) return;
  _store.write(kAccessKey, _access);
  if (!_refresh.isEmpty()) _store.write(kRefreshKey, _refresh);
}

void ApiClient::clear() {
  _access = QString();
  _refresh = QString();
  if (_stationWait) return;
  _store.remove(kAccessKey);
  _store.remove(kRefreshKey);
}

bool ApiClient::signedIn() const { return !_access.isEmpty(); }

QJsonObject ApiClient::claims() const {
  const QList<QStringView> parts = QStringView(_access).split(QLatin1Char('.'));
  if (_access.isEmpty() || parts.size() < 2) return {};
  // JWTs drop the base64 padding, so it is put back up to a multiple of four: 6 characters gain
  // two "=".
  QByteArray middle = parts[1].toLatin1();
  while (middle.size() % 4 != 0) middle.append('=');
  const auto decoded =
      QByteArray::fromBase64Encoding(middle, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8.decode(*decoded);
  if (utf8.hasError()) return {};
  return jsonObject(_decode(text));
}

QString pathSegment(const QString &text) {
  // "." and ".." would name another path, and no URL keeps their dots encoded (they count as
  // unreserved), so their "%" is encoded once more: the server then sees an id that matches
  // nothing instead of a step up.
  if (!text.isEmpty() && text.count(QLatin1Char('.')) == text.size())
    return QStringLiteral("%252E").repeated(text.size());
  // Dots beside other characters need no special care: "cam.1" stays as it is, while ".." took the
  // branch above and became "%252E%252E".
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}
