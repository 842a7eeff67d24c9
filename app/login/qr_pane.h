#pragma once
// The QR sign-in: shows a station code for the phone app to approve, refreshes it before it
// expires and polls every 2 s whether the phone approved.
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/login/login_parts.h"

class QTimer;
class Session;

// How often the pane asks about approval, and how soon it retries a failed code request.
struct QrTiming {
  int pollMs = 2000;
  int retryMs = 10000;
};

class QPainter;

class QrPane : public QWidget {
  Q_OBJECT
 public:
  using Timing = QrTiming;
  explicit QrPane(Session* session, QWidget* parent = nullptr, Timing timing = {}, std::function<QDateTime()> now = {});
  ~QrPane() override;

  // Milliseconds until the refresh of a code that expires in `msLeft`: 60 s early, held within
  // 30..240 s.
  static int refreshDelayMs(qint64 msLeft);
  // The QR code's modules for `text` (row-major, true = dark) and its side; empty when the text
  // cannot be encoded.
  static std::vector<bool> modules(const QString& text, int* side);

  bool approved() const { return approved_; }
  bool failed() const { return failed_; }
  std::optional<QString> payload() const { return payload_; }
  bool polling() const;
  int refreshInMs() const;  // -1 when no refresh is planned
  QSize sizeHint() const override;

 signals:
  void stateChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void draw(QPainter& p);

 private:
  QCoro::Task<> _fresh();
  QCoro::Task<> _check();
  void stopTimers();

  Session* session_;
  Timing timing_;
  std::function<QDateTime()> now_;
  std::optional<QString> id_;
  std::optional<QString> payload_;
  bool failed_ = false;
  bool approved_ = false;
  bool checking_ = false;
  QTimer* poll_;
  QTimer* refresh_;
  QTimer* spin_;
  double spinPhase_ = 0;
  _PaintCache cache_;  // the tile and the lines under it, while no progress ring turns
  std::vector<bool> modules_;
  int side_ = 0;
};
