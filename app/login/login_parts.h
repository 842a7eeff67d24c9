#pragma once
// The small views the login screen is built from.
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>

class QLineEdit;
class QLabel;
class QPainter;
class QRegion;
class QVariantAnimation;

// A still picture of a view, kept while its size and state stay the same. The backdrop moving
// behind the form repaints the views over it many times a second; copying their pictures costs
// far less than shaping their text again.
class _PaintCache {
 public:
  // Paints `region` of `widget` from the picture for `state`; `draw` draws it when it is missing.
  void paint(QWidget* widget, QPainter& p, const QRegion& region, size_t state,
             const std::function<void(QPainter&)>& draw);

 private:
  QPixmap picture_;
  size_t state_ = 0;
};

// One input line in a dark rounded box; border and icon light up while it has the focus.
class _Field : public QWidget {
 public:
  _Field(const QString& hint, const QString& icon, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }
  void setTrailing(QWidget* trailing);
  double focusLevel() const { return focus_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString icon_;
  QLineEdit* edit_;
  double focus_ = 0;
  QVariantAnimation* fade_;
};

// The form's main button: label, or a progress ring while busy (dimmed, deaf to clicks).
class _PrimaryButton : public QWidget {
 public:
  _PrimaryButton(std::function<void()> onPressed, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  QString label() const { return label_; }
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  QSize sizeHint() const override { return {340, 44}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override {}

 private:
  std::function<void()> onPressed_;
  QString label_;
  bool busy_ = false;
  bool hovered_ = false;
  double phase_ = 0;
  QTimer* spin_;
};

// "Scan with phone" | "Email".
class _ModeSwitch : public QWidget {
 public:
  _ModeSwitch(std::function<void(bool phone)> onPick, QWidget* parent = nullptr);
  void setPhone(bool phone);
  void setBusy(bool busy) { busy_ = busy; }
  QRect half(bool phone) const;
  QSize sizeHint() const override { return {340, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override {}

 private:
  void draw(QPainter& p);

  std::function<void(bool)> onPick_;
  bool phone_ = true;
  bool busy_ = false;
  int hovered_ = -1;
  _PaintCache cache_;
};

// The error sentence with its icon, or an empty line 16 high; height changes animate (140 ms).
class _ErrorLine : public QWidget {
 public:
  explicit _ErrorLine(QWidget* parent = nullptr);
  void setSentence(const QString& sentence);
  QString sentence() const { return sentence_; }
  static constexpr int kEmptyHeight = 16;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int wantedHeight() const;
  QString sentence_;
  QVariantAnimation* grow_;
};

// A text link.
class _Link : public QWidget {
 public:
  _Link(const QString& text, std::function<void()> onTap, QWidget* parent = nullptr);
  void setEnabledTap(bool enabled) { enabled_ = enabled; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override {}

 private:
  QString text_;
  std::function<void()> onTap_;
  bool enabled_ = true;
  bool hovered_ = false;
};

// The product's slogan in two halves with a small eye between them.
class _Slogan : public QWidget {
 public:
  explicit _Slogan(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  _PaintCache cache_;
};
