#pragma once
// One alert shown large over the page area: its picture, what, where and when, the alerts before
// and after it, its clip when one is found, and the way to its camera live. Keys: Escape closes,
// Left and Right step, Space or the main Enter play the clip (key-down only).
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/alerts/alert_banners.h"
#include "app/api/recordings.h"

namespace ui {
class NetPicture;
class TextLine;
}  // namespace ui

class AlertViewer : public QWidget {
  Q_OBJECT
 public:
  using ClipFor = std::function<QCoro::Task<std::optional<Recording>>(VavivizAlert)>;
  struct Inputs {
    VavivizAlert alert;
    QList<VavivizAlert> alerts;  // newest first
    NameOf nameOf;
    ClipFor clipFor;
    ShowAlert showAlert;
    std::function<void(const Recording&)> playClip;
    ShowAlert seeLive;
    std::function<void()> close;
    // The moment ages are worded against (the alert feed's, so that the viewer and the alerts list
    // say the same); the clock's now when not given.
    std::function<QDateTime()> now;
  };
  explicit AlertViewer(Inputs inputs, QWidget* parent = nullptr);
  ~AlertViewer() override;

  // The wall screen shows another alert (and the list as it is now); a new id looks again. The
  // same alert again words its age anew.
  void setAlert(const VavivizAlert& alert, const QList<VavivizAlert>& alerts);

  const VavivizAlert& alert() const { return in_.alert; }
  int _index() const;
  std::optional<VavivizAlert> _earlier() const;
  std::optional<VavivizAlert> _later() const;
  bool looking() const { return looking_; }
  const std::optional<Recording>& clip() const { return clip_; }
  // "3 of 50", empty when the alert is no longer listed.
  QString placeText() const;
  // "Today · 09:05 · 5 min ago"
  QString whenText() const;
  QRect cardRect() const;
  ui::NetPicture* picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void _look();
  void rebuild();
  void layoutCard();
  Inputs in_;
  std::optional<Recording> clip_;
  bool looking_ = true;
  int lookups_ = 0;
  QWidget* card_;
  QWidget* header_ = nullptr;
  ui::TextLine* when_ = nullptr;
  QWidget* actions_ = nullptr;
  QWidget* pictureBox_;
  ui::NetPicture* picture_;
};
