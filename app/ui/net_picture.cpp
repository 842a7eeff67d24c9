/*
 * Loads one picture at a time and paints it, a placeholder or a ring into a box that may have
 * rounded corners. setSource starts a request whose reply comes back to finished, which decodes
 * it, settles the state and repaints; setPicture takes an image directly. Both raise generation_
 * before cancelling the running request, so a reply to an earlier source is recognised and
 * dropped.
 */
#include "app/ui/net_picture.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"

namespace ui {
namespace {
// One manager for every picture of the UI thread; it lives as long as the application.
QNetworkAccessManager* manager() {
  // The application owns the manager and deletes it; the QPointer then turns null, so no dangling
  // pointer is handed out.
  static QPointer<QNetworkAccessManager> shared;
  if (!shared) shared = new QNetworkAccessManager(QCoreApplication::instance());
  return shared;
}
// Pictures larger than this are refused rather than decoded.
constexpr qint64 kMostBytes = 32 * 1024 * 1024;
}  // namespace

NetPicture::NetPicture(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {}

NetPicture::~NetPicture() {
  if (!reply_) return;
  // An abort finishes the reply at once: nothing of this half-destroyed widget may answer it.
  reply_->disconnect(this);
  reply_->abort();
  reply_->deleteLater();
}

void NetPicture::setSource(const QString& url, const Headers& headers) {
  // An address that failed counts as the same one too, and so does one given with different
  // headers: neither starts a new request. After setPicture the address is cleared, so it loads
  // again.
  if (!url.isEmpty() && url == url_ && state_ != State::empty) return;
  url_ = url;
  const int generation = ++generation_;
  if (reply_) {
    QNetworkReply* old = reply_;
    // Cleared before the abort, because abort emits finished at once and re-enters finished(). The
    // generation no longer matches there, so that call just schedules the old reply for deletion
    // and leaves the new state alone.
    reply_ = nullptr;
    old->abort();
  }
  if (url.isEmpty()) {
    picture_ = QImage();
    state_ = State::empty;
    update();
    return;
  }
  state_ = State::loading;
  QNetworkRequest request{QUrl(url)};
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(20000);
  ++requests_;
  QNetworkReply* reply = manager()->get(request);
  reply_ = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply, generation] { finished(reply, generation); });
  update();
}

void NetPicture::setPicture(const QImage& picture) {
  url_.clear();
  ++generation_;
  if (reply_) {
    QNetworkReply* old = reply_;
    reply_ = nullptr;
    old->abort();
  }
  picture_ = picture;
  state_ = picture.isNull() ? State::empty : State::loaded;
  update();
}

void NetPicture::finished(QNetworkReply* reply, int generation) {
  reply->deleteLater();
  if (generation != generation_) return;
  reply_ = nullptr;
  QImage image;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Schemes without an HTTP status, such as local files, give 0 here.
  if (reply->error() == QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300))) {
    const QByteArray bytes = reply->read(kMostBytes);
    image.loadFromData(bytes);
  }
  picture_ = image;
  state_ = image.isNull() ? State::failed : State::loaded;
  update();
  emit settled();
}

void NetPicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(rect());
  QPainterPath clip;
  if (options_.radius > 0)
    clip.addRoundedRect(box, options_.radius, options_.radius);
  else
    clip.addRect(box);
  p.setClipPath(clip);
  p.fillRect(box, options_.background);
  if (!picture_.isNull()) {
    // A 1600x900 picture in a 200x200 box becomes about 356x200 with cover, losing some 78 at each
    // side to the clip, and 200x112.5 with contain, leaving background above and below.
    const QSizeF size =
        QSizeF(picture_.size())
            .scaled(box.size(), options_.fit == Fit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), size);
    target.moveCenter(box.center());
    p.drawImage(target, picture_);
  } else if (state_ != State::loading && options_.placeholder) {
    options_.placeholder(p, box, state_);
  }
  if (state_ == State::loading && options_.ringWhileLoading) {
    const QRectF ring(box.center() - QPointF(11, 11), QSizeF(22, 22));
    drawSpinner(p, ring, pal::accentLight, 0.25);
  }
}

}  // namespace ui
