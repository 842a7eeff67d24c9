/*
 * Makes the two HTTP requests to the vendor's services and reduces each answer to one text or
 * nothing. Both build a URL, go through _send and check the status before parsing the JSON. An
 * empty URL means the service is not used, and no request is made.
 */
#include "zsdk/p2p_device/vendor_services.h"

#include "zsdk/zr_log/zr_log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <memory>

#include <qcoro/qcoronetworkreply.h>

namespace {

// The timeout limits how long a transfer may stall without any bytes moving, not its total time.
QNetworkRequest _request(const QUrl &url, int timeoutMs) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromUtf8("application/json; charset=utf-8"));
  request.setTransferTimeout(timeoutMs);
  return request;
}

struct Answer {
  int status = 0;
  QByteArray body;
};

// A request that gets no HTTP response leaves status 0, which the callers' check for 200 turns
// into no result. Arguments are taken by value because they must outlive the suspension.
QCoro::Task<Answer> _send(QNetworkRequest request, std::optional<QByteArray> postBody) {
  QNetworkAccessManager manager;
  // Declared after the manager so that it is destroyed first; the manager is the reply's parent
  // and would otherwise delete it too.
  std::unique_ptr<QNetworkReply> reply(postBody ? manager.post(request, *postBody) : manager.get(request));
  co_await qCoro(reply.get()).waitForFinished();
  Answer answer;
  answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() == QNetworkReply::NoError) answer.body = reply->readAll();
  co_return answer;
}

}  // namespace

namespace VendorServices {

QCoro::Task<std::optional<QString>> requestClientId(QUrl lookupUrl, QString deviceId) {
  if (lookupUrl.isEmpty()) co_return std::nullopt;
  QUrl url = lookupUrl;
  QUrlQuery query(url);
  // Encoded beforehand so that reserved characters cannot split the query: A&1 is sent as A%261.
  // Items already in the lookup URL are kept.
  query.addQueryItem(QString::fromUtf8("vuid"), QString::fromLatin1(QUrl::toPercentEncoding(deviceId)));
  url.setQuery(query);
  const Answer answer = co_await _send(_request(url, 30000), std::nullopt);
  if (answer.status != 200) co_return std::nullopt;
  // A body that is not a JSON object gives an empty object, which the type checks below reject.
  const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
  // A member of another type means a broken answer: no client id.
  if (!object.value(QString::fromUtf8("supplier")).isString() ||
      !object.value(QString::fromUtf8("cluster")).isString() || !object.value(QString::fromUtf8("uid")).isString()) {
    ZRLog::file(QString::fromUtf8("vuid lookup of ") + deviceId +
                QString::fromUtf8(" answered without the expected texts"));
    co_return std::nullopt;
  }
  const QString uid = object.value(QString::fromUtf8("uid")).toString();
  co_return uid;
}

QCoro::Task<std::optional<QString>> requestInitString(QUrl origin, QString prefix) {
  if (origin.isEmpty()) co_return std::nullopt;
  QUrl url = origin;
  // Replaces whatever path the origin has.
  url.setPath(QString::fromUtf8("/getInitstring"));
  // For the prefix ABCD the body is {"uid":["ABCD"]}; one prefix is sent, so the first array
  // element is the one read back.
  const QByteArray body =
      QJsonDocument(QJsonObject{{QString::fromUtf8("uid"), QJsonArray{prefix}}}).toJson(QJsonDocument::Compact);
  const Answer answer = co_await _send(_request(url, 5000), body);
  if (answer.status != 200) co_return std::nullopt;
  const QJsonArray array = QJsonDocument::fromJson(answer.body).array();
  if (array.isEmpty() || !array.first().isString()) co_return std::nullopt;
  co_return array.first().toString();
}

}  // namespace VendorServices
