#pragma once
// Icon button of the bars and panels: hover, press and active looks, optional label beside or
// under the icon. Disabled when no action is given.
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QVariantAnimation;

namespace ui {

class BarButton : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QString icon;
    QString tooltip;
    QString label;
    bool stacked = false;
    std::optional<QColor> colour;
    std::function<void()> onPressed;  // empty: disabled
    bool active = false;
    QWidget* iconWidget = nullptr;  // replaces the 18-pixel icon; the button takes it over
  };
  explicit BarButton(Options options, QWidget* parent = nullptr);
  ~BarButton() override;

  void setActive(bool active);
  void setIcon(const QString& icon);
  void setLabel(const QString& label);
  void setTooltip(const QString& tooltip);
  void setOnPressed(std::function<void()> onPressed);
  void setColour(std::optional<QColor> colour);

  bool enabledAction() const { return bool(options_.onPressed); }
  const QString& label() const { return options_.label; }
  const QString& icon() const { return options_.icon; }
  bool active() const { return options_.active; }
  // Runs the action as a tap would (nothing when disabled).
  void press() {
    if (options_.onPressed) options_.onPressed();
  }
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  QColor foreground() const;
  QColor targetBackground() const;  // where the background animates to

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void restyle();
  Options options_;
  bool hovered_ = false;
  bool pressed_ = false;
  QColor background_;
  QVariantAnimation* fade_;
};

// A vertical rule between groups of bar buttons.
class BarDivider : public QWidget {
 public:
  explicit BarDivider(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {17, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace ui
