#pragma once
// The account menu near the right end of the main window's top bar: who is signed in, the plan,
// the station's own switches (alert sound, opening as wall only, starting with the computer, how
// long kept recordings stay) and signing out. `_Switch` is its on/off row.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class AlertFeed;
class LocalRecorder;
class QVariantAnimation;
class Session;
class VavivizSettings;
class _DropMenu;
class _MenuWords;
namespace ui {
class BarButton;
}

// A title over a detail line with a small toggle at the right. A click anywhere asks the owner
// for the opposite value; the row shows what the owner gives it with `setValue` (the knob slides).
class _Switch : public QWidget {
 public:
  _Switch(QString title, QString detail, bool value, std::function<void(bool)> onChanged, QWidget* parent = nullptr);
  ~_Switch() override;
  void setValue(bool value);
  bool value() const { return value_; }
  const QString& title() const { return title_; }
  const QString& detail() const { return detail_; }
  qreal knob() const { return knob_; }  // 0 at the left end, 1 at the right
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  QString title_;
  QString detail_;
  bool value_;
  std::function<void(bool)> onChanged_;
  std::unique_ptr<_MenuWords> titleWords_, detailWords_;  // laid out once
  qreal knob_;
  QVariantAnimation* slide_;
};

// What the keep-days row reads and sets: the recorder's own, or a test's.
struct _KeepDays {
  std::function<int()> days;
  std::function<void(int)> setDays;
  // Runs `f` (in `context`) at every change of the days.
  std::function<QMetaObject::Connection(QObject* context, std::function<void()> f)> listen;
};
_KeepDays keepDaysOf(LocalRecorder* recorder);

class _AccountMenu : public QWidget {
 public:
  struct Inputs {
    Session* session = nullptr;
    VavivizSettings* settings = nullptr;
    AlertFeed* feed = nullptr;
    std::optional<_KeepDays> recorder;
    // Plays the alert sound once, true when it went to a speaker; the chime's own when empty.
    std::function<bool()> playChime;
    // Whether this PC has a sound output for the chime; the chime's own answer when empty.
    std::function<bool()> soundOutput;
  };
  _AccountMenu(Inputs inputs, bool veryWide, QWidget* parent = nullptr);
  ~_AccountMenu() override;
  void refresh(bool veryWide);
  bool isOpen() const;
  void toggle();
  ui::BarButton* button() const { return button_; }
  QWidget* content() const;
  // The badge's letter and whether "Settings" shows beside it.
  QString letter() const;
  bool labelShown() const;

  static QString tooltip(const QString& email);
  static QString badgeLetter(const QString& email);
  // The plan line up to its first " · ".
  static QString planName(const QString& line);
  static int nextKeepDays(int days);
  static QString keepDaysText(int days);

 private:
  QWidget* _build();
  void _refreshStation();
  // The session's address, read from its token again only when the token changed.
  const QString& _email();
  class Face;
  class Card;
  Inputs in_;
  Face* face_;
  ui::BarButton* button_;
  _DropMenu* menu_;
  QList<QMetaObject::Connection> watches_;
  QString token_, email_;
  bool preparing_ = false;  // the card being made ahead, not to be shown
};
