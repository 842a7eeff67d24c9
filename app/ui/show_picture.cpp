/*
 * Shows one picture from an address on a card over a darkened window, with a caption and buttons
 * in a bar below it. The constructor builds the bar, starts the request and shows the dialog
 * straight away; the reply then fills picture_ or sets failed_, and layoutCard fits the card to
 * the result. Painting reads the rectangles layoutCard left behind, so it must run after a change
 * of size or picture. Esc, the close button and a press outside the card all end in dismiss.
 */
#include "app/ui/show_picture.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "app/ui/bar_button.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {
constexpr int kBottom = 48;
const QString kFailed = QStringLiteral("The picture could not be loaded.");

class Caption : public QWidget {
 public:
  Caption(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    // Together with its stretch in the row, this lets the caption take the spare width and pushes
    // the buttons to the right edge.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    drawText(p, QRectF(rect()), T::body(pal::textSecondary), text_, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString text_;
};
}  // namespace

// net_ is a child of the dialog, so closing it early also drops a request still under way. bottom_
// must exist before the first layoutCard, which places it.
PictureDialog::PictureDialog(QWidget* window, const QUrl& url, const ControlsBuilder& controls, const QString& caption)
    : QWidget(window), net_(new QNetworkAccessManager(this)), bottom_(new QWidget(this)) {
  setObjectName(QStringLiteral("pictureDialog"));
  setGeometry(window->rect());
  setFocusPolicy(Qt::StrongFocus);
  // The dialog is not in a layout, so it follows the window's size through this filter.
  window->installEventFilter(this);
  auto* row = new QHBoxLayout(bottom_);
  row->setContentsMargins(8, 8, 8, 8);
  row->setSpacing(8);
  row->addWidget(new Caption(caption, bottom_), 1);
  if (controls)
    for (QWidget* w : controls(this)) row->addWidget(w);
  QPointer<PictureDialog> self(this);
  row->addWidget(new BarButton({icon::close,
                                QStringLiteral("Close (Esc)"),
                                QStringLiteral("Close"),
                                false,
                                {},
                                [self] {
                                  if (self) self->dismiss();
                                }},
                               bottom_));
  QNetworkReply* reply = net_->get(QNetworkRequest(url));
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    QImage img;
    if (reply->error() == QNetworkReply::NoError) img.loadFromData(reply->readAll());
    failed_ = img.isNull();
    picture_ = img;
    layoutCard();
    update();
    emit pictureSettled();
  });
  layoutCard();
  show();
  raise();
  setFocus();
}

PictureDialog::~PictureDialog() {
  if (parentWidget()) parentWidget()->removeEventFilter(this);
}

// Emits closed once, however many times it is called. Deletion waits for the event loop because
// the call can come from the close button's handler or the dialog's own event handlers, which are
// still running.
void PictureDialog::dismiss() {
  if (done_) return;
  done_ = true;
  hide();
  emit closed();
  deleteLater();
}

bool PictureDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  // The window still has to handle its own resize.
  return false;
}

void PictureDialog::layoutCard() {
  const int maxW = qMin(1200, width() - 48);
  const int maxH = height() - 48;
  QSize pic;
  if (!picture_.isNull()) {
    // In a 1280x720 window maxW is 1200 and maxH 672, so a 1920x1080 picture gets 1109x624 and the
    // card, bar included, 1109x672.
    pic = picture_.size().scaled(QSize(maxW, qMax(1, maxH - kBottom)), Qt::KeepAspectRatio);
    // Pictures at least 320 wide are not enlarged: 400x300 keeps its size there, while 200x150
    // grows to 832x624.
    if (pic.width() > picture_.width() && picture_.width() >= 320) pic = picture_.size();
  } else {
    const QSizeF t = textSize(T::body(), kFailed);
    // The 64 is the 32 of margin that paintEvent takes off each side of the message.
    pic = QSize(qMin(maxW, int(t.width()) + 64), int(t.height()) + 64);
  }
  // Keeps room for the bar under a narrow picture, as far as the window allows.
  const int w = qMax(qMin(maxW, 360), pic.width());
  card_ = QRect((width() - w) / 2, (height() - pic.height() - kBottom) / 2, w, pic.height() + kBottom);
  pictureArea_ = QRect(card_.topLeft(), QSize(w, pic.height()));
  bottom_->setGeometry(card_.left(), pictureArea_.bottom() + 1, w, kBottom);
}

void PictureDialog::resizeEvent(QResizeEvent*) { layoutCard(); }

void PictureDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(rect(), QColor::fromRgba(0xE6000000));
  QPainterPath clip;
  clip.addRoundedRect(QRectF(card_), 12, 12);
  p.fillPath(clip, pal::surface);
  p.save();
  p.setClipPath(clip);
  p.fillRect(pictureArea_, Qt::black);
  if (!picture_.isNull()) {
    // Fitted again because the area can be wider than the picture when the card is held at its
    // minimum width; black fills the sides.
    QSize fitted = picture_.size().scaled(pictureArea_.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(pictureArea_.center());
    p.drawImage(target, picture_);
  } else if (failed_) {
    drawText(p, QRectF(pictureArea_).adjusted(32, 32, -32, -32), T::body(pal::textSecondary), kFailed, Qt::AlignCenter,
             false);
  } else {
    drawSpinner(p, QRectF(pictureArea_.center() - QPointF(12, 12), QSizeF(24, 24)), pal::textSecondary, 0);
  }
  p.restore();
  p.setPen(QPen(pal::border, 1));
  // The half-pixel inset puts the one-pixel outline on whole pixels, inside the card.
  p.drawRoundedRect(QRectF(card_).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

void PictureDialog::mousePressEvent(QMouseEvent* e) {
  if (!card_.contains(e->position().toPoint())) dismiss();
}

void PictureDialog::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return dismiss();
  QWidget::keyPressEvent(e);
}

// The dialog belongs to the context's window and deletes itself once dismissed, so the returned
// pointer must not be used after closed.
PictureDialog* showPicture(QWidget* context, const QUrl& url, const PictureDialog::ControlsBuilder& controls,
                           const QString& caption) {
  return new PictureDialog(context->window(), url, controls, caption);
}

}  // namespace ui
