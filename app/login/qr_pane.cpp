/*
 * Requests a station code from the session, paints it as a QR tile with text beneath, and polls
 * until it is approved. _fresh() replaces the code and arms both timers; _check() runs on each
 * poll tick and stops them on approval. Both change members that paintEvent() and draw() read. The
 * widget may die while either is suspended, so they check a QPointer after co_await before
 * touching members.
 */
#include "app/login/qr_pane.h"

#include <qrencode.h>

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

#include "app/api/session.h"
#include "app/platform/guard.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace {
constexpr int kTile = 212;
const QColor kApproved = QColor::fromRgba(0xFF16A34A);
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
}  // namespace

QrPane::QrPane(Session* session, QWidget* parent, Timing timing, std::function<QDateTime()> now)
    : QWidget(parent),
      session_(session),
      timing_(timing),
      now_(now ? std::move(now) : [] { return QDateTime::currentDateTime(); }),
      poll_(new QTimer(this)),
      refresh_(new QTimer(this)),
      spin_(new QTimer(this)) {
  poll_->setInterval(timing_.pollMs);
  refresh_->setSingleShot(true);
  connect(poll_, &QTimer::timeout, this, [this] { spawn(_check()); });
  connect(refresh_, &QTimer::timeout, this, [this] { spawn(_fresh()); });
  spin_->setInterval(16);
  connect(spin_, &QTimer::timeout, this, [this] {
    // Each tick adds 16 of 900 ms, so a turn takes about 0.9 s; fmod keeps the phase below 1.
    spinPhase_ = std::fmod(spinPhase_ + 16.0 / 900.0, 1.0);
    update();
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  spawn(_fresh());
}

QrPane::~QrPane() = default;

// With 180000 ms left this gives 120000. With 70000 left, 10000 is raised to 30000; an already
// expired code also waits 30000, so a wrong clock cannot cause back-to-back requests.
int QrPane::refreshDelayMs(qint64 msLeft) { return int(qBound(qint64(30000), msLeft - 60000, qint64(240000))); }

bool QrPane::polling() const { return poll_->isActive(); }

// This is the delay the timer was armed with, not the time still left.
int QrPane::refreshInMs() const { return refresh_->isActive() ? refresh_->interval() : -1; }

void QrPane::stopTimers() {
  poll_->stop();
  refresh_->stop();
}

std::vector<bool> QrPane::modules(const QString& text, int* side) {
  *side = 0;
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets libqrencode pick the smallest symbol that fits. It returns null on failure,
  // with *side still 0.
  QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M);
  if (!code) return {};
  std::vector<bool> out(size_t(code->width) * size_t(code->width));
  for (size_t k = 0; k < out.size(); ++k) out[k] = code->data[k] & 1;
  *side = code->width;
  QRcode_free(code);
  return out;
}

QCoro::Task<> QrPane::_fresh() {
  QPointer<QrPane> self(this);
  stopTimers();
  // After a failure payload_ is empty, so clearing failed_ brings the spinner back until the
  // answer arrives.
  failed_ = false;
  update();
  emit stateChanged();
  try {
    const VavivizCode code = co_await session_->newVavivizCode();
    if (!self) co_return;
    id_ = code.id;
    payload_ = code.payload;
    modules_ = modules(code.payload, &side_);
    // Measured once the answer is in: a 300 s code that took 2 s to arrive has 298000 ms left and
    // is refreshed after 238000.
    const qint64 leftMs = now_().msecsTo(code.expires);
    refresh_->start(refreshDelayMs(leftMs));
    poll_->start();
  } catch (...) {
    if (!self) co_return;
    failed_ = true;
    payload_.reset();
    modules_.clear();
    refresh_->start(timing_.retryMs);
  }
  update();
  emit stateChanged();
}

QCoro::Task<> QrPane::_check() {
  // checking_ keeps slow answers from piling up requests, one per tick.
  if (!id_ || checking_ || approved_) co_return;
  // While a refresh runs the old code stays up, but nobody asks about it.
  if (!poll_->isActive()) co_return;
  QPointer<QrPane> self(this);
  checking_ = true;
  bool ok = false;
  try {
    ok = co_await session_->checkVavivizCode(*id_);
  } catch (...) {
    // A failed request counts as not yet approved; the next tick asks again.
    ok = false;
  }
  if (!self) co_return;
  checking_ = false;
  if (ok) {
    stopTimers();
    approved_ = true;
    update();
    emit stateChanged();
  }
}

QSize QrPane::sizeHint() const { return {340, kTile + 14 + 2 * 20}; }

void QrPane::paintEvent(QPaintEvent* event) {
  const bool busy = !approved_ && !payload_ && !failed_;
  if (busy && !spin_->isActive()) spin_->start();
  if (!busy && spin_->isActive()) spin_->stop();
  QPainter p(this);
  if (busy) {
    draw(p);
    return;
  }
  // The key leaves out spinPhase_, so busy frames bypass the cache above. modules_ and side_
  // follow from payload_ and need no entry.
  cache_.paint(this, p, event->region(), qHashMulti(0, approved_, failed_, payload_.value_or(QString())),
               [this](QPainter& q) { draw(q); });
}

void QrPane::draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF tile((width() - kTile) / 2.0, 0, kTile, kTile);
  {
    QPainterPath path;
    path.addRoundedRect(tile, 14, 14);
    p.fillPath(path, Qt::white);
  }
  // Tested first because payload_ stays set after approval.
  if (approved_) {
    ui::drawIcon(p, tile, ui::icon::check, kApproved, 112);
  } else if (!payload_) {
    if (failed_)
      ui::drawIcon(p, tile, ui::icon::cloudOff, QColor::fromRgba(0xFF9CA3AF), 64);
    else
      ui::drawSpinner(p, QRectF(tile.center() - QPointF(14, 14), QSizeF(28, 28)), QColor::fromRgba(0xFF0A0D12),
                      spinPhase_, 3);
  } else if (side_ > 0) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const double quiet = 14;
    // Rounded down to quarter pixels, so the margin stays at least 14. For 29 modules, 184 / 29 =
    // 6.34 becomes 6.25, the code is 181.25 wide and the margin 15.375.
    const double cell = std::floor((kTile - 2 * quiet) / side_ * 4) / 4;
    const double codeSide = cell * side_;
    const QPointF origin(tile.left() + (kTile - codeSide) / 2, tile.top() + (kTile - codeSide) / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(0xFF05070A));
    // Modules are drawn 0.02 larger than their cell so that dark neighbours overlap instead of
    // leaving hairlines.
    for (int r = 0; r < side_; ++r)
      for (int c = 0; c < side_; ++c)
        if (modules_[size_t(r * side_ + c)])
          p.drawRect(QRectF(origin.x() + c * cell, origin.y() + r * cell, cell + 0.02, cell + 0.02));
    p.setRenderHint(QPainter::Antialiasing);
  }
  const ui::TextStyle line = ui::T::body(ui::pal::textSecondary);
  const double lh = line.lineSpacing();
  QRectF text(0, tile.bottom() + 14, width(), lh);
  if (approved_) {
    ui::drawText(p, text, ui::T::body(ui::pal::text), QStringLiteral("Approved. Opening the wall…"), Qt::AlignCenter);
  } else if (failed_) {
    ui::drawText(p, text, ui::T::body(kLightRed), QStringLiteral("Could not reach the server. Trying again…"),
                 Qt::AlignCenter);
  } else {
    ui::drawText(p, text, line, QStringLiteral("In the Tarnwick™ app on your phone, open"), Qt::AlignCenter);
    ui::drawText(p, text.translated(0, lh), line, QStringLiteral("Settings › Monitoring stations and scan this code."),
                 Qt::AlignCenter);
  }
}
