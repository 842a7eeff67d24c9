/*
 * Draws one camera's settings card and carries its changes to the WallVideo. What the card shows
 * follows from settings_, busy_, note_ and confirming_; _rebuild turns them into a new body_, so
 * code that alters one of them calls _rebuild afterwards. The constructor draws the card without
 * settings and starts _read, whose answer fills settings_. A tapped choice goes through _change,
 * which runs the call, reads the settings again if a value was changed, and rebuilds. The
 * coroutines hold the card by QPointer and end after a wait if it is gone.
 */
#include "app/wall/camera_settings.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/platform/guard.h"
#include "app/ui/flow_layout.h"
#include "app/ui/hover_row.h"
#include "app/ui/palette.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/video/wall_video.h"
#include "app/wall/camera_details.h"

namespace {

class _Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { paintCardPlate(this); }
};

}  // namespace

// spinner_ and column_ must exist before _rebuild runs: it takes the body's parent from the
// spinner and adds the body to the column. _read comes last, since without a WallVideo it sets an
// empty answer and rebuilds at once.
CameraSettings::CameraSettings(QString serial, WallVideo* video, bool hasCard, QWidget* parent)
    : QWidget(parent), serial_(std::move(serial)), video_(video), hasCard_(hasCard) {
  setObjectName(QStringLiteral("cameraSettings"));
  setFixedWidth(kWidth + 12);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new _Card(this);
  outer->addWidget(card);
  column_ = new QVBoxLayout(card);
  // Side margins of 22 take 44 of the 332 pixels fixed above and leave 288, the kWidth - 32 by
  // which the texts and flows of the body are measured. These numbers must change together.
  column_->setContentsMargins(6 + 16, 2 + 12, 6 + 16, 10 + 12);
  column_->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->addWidget(new ui::TextLine(QStringLiteral("CAMERA SETTINGS"), ui::T::eyebrow(ui::pal::textSecondary), card), 1);
  spinner_ = new ui::Spinner(14, ui::pal::accent, 2, card);
  spinner_->setObjectName(QStringLiteral("settingsSpinner"));
  head->addWidget(spinner_);
  column_->addLayout(head);
  _rebuild();
  _read();
}

CameraSettings::~CameraSettings() = default;

// isHidden tells what _rebuild last set, even while the card itself is not on screen; isVisible
// would depend on the parents too.
bool CameraSettings::spinning() const { return !spinner_->isHidden(); }

bool CameraSettings::clickable(const ui::HoverRow* row) { return row && row->property("clickable").toBool(); }

// Finds the row by the object name that _row gives it. The search starts at the current body_, so
// rows of an old body still waiting for its deletion are not found.
ui::HoverRow* CameraSettings::row(const QString& text) const {
  return body_ ? body_->findChild<ui::HoverRow*>(QStringLiteral("row:") + text) : nullptr;
}

bool CameraSettings::showsNoAnswer() const {
  return body_ && body_->findChild<QWidget*>(QStringLiteral("noAnswer")) != nullptr;
}

// Makes a row that takes a tap only when it is not the current choice, no call is running and
// there is something to do. The result is also kept as the "clickable" property, which clickable()
// reads. The selected colour wins over the dim one, so the current choice stays marked while busy.
ui::HoverRow* CameraSettings::_row(const QString& text, bool selected, std::function<void()> onTap, QWidget* parent) {
  const bool clickable = !selected && !busy_ && onTap;
  const QColor colour = selected ? ui::pal::accentLight : busy_ ? ui::pal::textDim : ui::pal::text;
  auto* label = new ui::TextLine(text, ui::T::label(colour));
  ui::HoverRow::Options options;
  if (clickable) options.onTap = std::move(onTap);
  options.selected = selected;
  options.padding = QMargins(9, 5, 9, 5);
  auto* row = new ui::HoverRow(label, options, parent);
  row->setObjectName(QStringLiteral("row:") + text);
  row->setProperty("clickable", clickable);
  return row;
}

// settings_ has three cases here: unset while the first read runs (spinner, actions only), empty
// when the camera gave no answer (message and actions), filled (choices and actions).
void CameraSettings::_rebuild() {
  spinner_->setVisible(busy_ || !settings_);
  // A tap on one of its rows may be what rebuilds: the old rows go after that event.
  if (body_) {
    body_->hide();
    body_->setObjectName(QString());
    body_->deleteLater();
  }
  body_ = new QWidget(spinner_->parentWidget());
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  // The tap handlers stay in the rows after this call returns, so they hold the card weakly and
  // copy what else they need instead of referring to locals.
  QPointer<CameraSettings> self(this);
  WallVideo* video = video_;
  const QString serial = serial_;

  if (settings_ && settings_->isEmpty()) {
    auto* text = new ui::TextBlock(QStringLiteral("The camera did not answer. Close this card and open it again."),
                                   ui::T::body(ui::pal::textSecondary), body_);
    text->fixWidth(kWidth - 32);
    text->setObjectName(QStringLiteral("noAnswer"));
    column->addWidget(text);
  } else if (settings_) {
    const QMap<QString, QString> s = *settings_;
    struct Choice {
      QString text;
      bool selected;
      std::function<QCoro::Task<bool>()> call;
    };
    // Adds a title of 104 pixels and its choices beside it, which wrap within 288 - 104 = 184. The
    // height can only be fixed once the flow holds its rows.
    auto addRow = [&](const QString& title, const QList<Choice>& choices) {
      auto* line = new QHBoxLayout;
      line->setSpacing(0);
      auto* key = new ui::TextLine(title, ui::T::caption(ui::pal::textSecondary), body_);
      key->setFixedWidth(104);
      line->addWidget(key, 0, Qt::AlignTop);
      auto* holder = new QWidget(body_);
      auto* flow = new ui::FlowLayout(holder, 2);
      for (const Choice& c : choices) {
        auto call = c.call;
        flow->addWidget(_row(
            c.text, c.selected,
            [self, call] {
              if (self) self->_change(call);
            },
            holder));
      }
      // The choices wrap within the card's width beside the label.
      holder->setFixedHeight(flow->heightForWidth(kWidth - 32 - 104));
      line->addWidget(holder, 1);
      column->addLayout(line);
    };
    // Gives back a function and sends nothing yet: the call to the camera is made when _change
    // runs it after a tap.
    auto flip = [video, serial](int index) {
      return [video, serial, index]() -> QCoro::Task<bool> {
        if (!video) return []() -> QCoro::Task<bool> { co_return false; }();
        return video->setFlip(serial, index);
      };
    };
    // A key the camera did not report reads as an empty string, which matches none of the values:
    // no choice is then marked and each can be tapped.
    const QString f = s.value(QStringLiteral("flip"));
    addRow(QStringLiteral("Picture"), {{QStringLiteral("As mounted"), f == "0", flip(0)},
                                       {QStringLiteral("Mirrored"), f == "1", flip(1)},
                                       {QStringLiteral("Upside down"), f == "2", flip(2)},
                                       {QStringLiteral("Upside down, mirrored"), f == "3", flip(3)}});
    auto stamp = [video, serial](bool on) {
      return [video, serial, on]() -> QCoro::Task<bool> {
        if (!video) return []() -> QCoro::Task<bool> { co_return false; }();
        return video->setStamp(serial, on);
      };
    };
    const QString t = s.value(QStringLiteral("stamp"));
    addRow(QStringLiteral("Time on picture"),
           {{QStringLiteral("Shown"), t == "1", stamp(true)}, {QStringLiteral("Hidden"), t == "0", stamp(false)}});
    auto night = [video, serial](bool smart, bool colour) {
      return [video, serial, smart, colour]() -> QCoro::Task<bool> {
        if (!video) return []() -> QCoro::Task<bool> { co_return false; }();
        return video->setNight(serial, smart, colour);
      };
    };
    const QString n = s.value(QStringLiteral("night"));
    // The two flags of night are smart and colour; infrared is both off. Colour is offered only
    // when the camera reports colourNight as "1".
    QList<Choice> nights = {{QStringLiteral("Smart"), n == "smart", night(true, false)},
                            {QStringLiteral("Infrared"), n == "infrared", night(false, false)}};
    if (s.value(QStringLiteral("colourNight")) == QLatin1String("1"))
      nights.append({QStringLiteral("Colour"), n == "colour", night(false, true)});
    addRow(QStringLiteral("At night"), nights);
  }

  // The actions, also while loading and after a read that failed.
  auto* actions = new QWidget(body_);
  auto* flow = new ui::FlowLayout(actions, 2);
  // Makes the tap handler that opens a confirmation, or leaves it when given nullopt (Cancel). It
  // only changes the card; the camera is not called.
  auto confirm = [self](std::optional<QString> what) {
    return [self, what] {
      if (!self) return;
      self->confirming_ = what;
      self->_rebuild();
    };
  };
  if (!confirming_) {
    flow->addWidget(_row(QStringLiteral("Restart the camera"), false, confirm(QStringLiteral("restart")), actions));
    if (hasCard_)
      flow->addWidget(_row(QStringLiteral("Erase the memory card"), false, confirm(QStringLiteral("format")), actions));
  } else {
    // A value other than "restart" means erasing the card, so a third action would need its own
    // case here, in the texts and in the call.
    const bool restart = *confirming_ == QLatin1String("restart");
    auto* text = new ui::TextBlock(
        restart ? QStringLiteral("The camera goes off for about a minute and comes back by itself.")
                : QStringLiteral("Everything recorded on the card is lost for good. The camera then starts recording "
                                 "on it again."),
        ui::T::body(ui::pal::textSecondary), body_);
    text->fixWidth(kWidth - 32);
    text->setObjectName(QStringLiteral("confirmText"));
    column->addWidget(text);
    // Without a WallVideo the call yields false, and _change then shows its failure note.
    auto call = [video, serial, restart]() -> QCoro::Task<bool> {
      if (!video) return []() -> QCoro::Task<bool> { co_return false; }();
      return restart ? video->restartCamera(serial) : video->formatCard(serial);
    };
    const QString done = restart ? kRestarting : QStringLiteral("The card is being erased.");
    flow->addWidget(_row(
        restart ? QStringLiteral("Restart now") : QStringLiteral("Erase the card"), false,
        [self, call, done] {
          if (self) self->_change(call, done);
        },
        actions));
    flow->addWidget(_row(QStringLiteral("Cancel"), false, confirm(std::nullopt), actions));
  }
  actions->setFixedHeight(flow->heightForWidth(kWidth - 32));
  column->addWidget(actions);
  if (note_) {
    auto* note = new ui::TextBlock(*note_, ui::T::body(ui::pal::text), body_);
    note->fixWidth(kWidth - 32);
    note->setObjectName(QStringLiteral("settingsNote"));
    column->addWidget(note);
  }
  column_->addWidget(body_);
  body_->show();
  // The new size is set before the signal, so a listener that places the card finds its final
  // size.
  adjustSize();
  emit changed();
}

// Without a WallVideo the read counts as unanswered: the empty map also stops the spinner, which
// an unset settings_ would keep turning.
void CameraSettings::_read() {
  if (!video_) {
    settings_ = QMap<QString, QString>{};
    _rebuild();
    return;
  }
  // The values go in as parameters because a coroutine keeps copies of its parameters across a
  // wait, whereas captures would vanish with this temporary lambda.
  spawn([](QPointer<CameraSettings> self, QPointer<WallVideo> video, QString serial) -> QCoro::Task<> {
    QCoro::Task<QMap<QString, QString>> reading = video->settings(serial);
    const QMap<QString, QString> settings = co_await reading;
    if (!self) co_return;
    self->settings_ = settings;
    self->_rebuild();
  }(this, video_, serial_));
}

// Runs one call at a time; a second one is dropped while busy_ is set. The first _rebuild shows
// the rows dimmed and without the old note or confirmation, the second shows the result. With
// `done` a success shows that text and the settings are not read again; without it they are.
void CameraSettings::_change(std::function<QCoro::Task<bool>()> call, std::optional<QString> done) {
  if (busy_) return;
  busy_ = true;
  note_.reset();
  confirming_.reset();
  _rebuild();
  spawn([](QPointer<CameraSettings> self, std::function<QCoro::Task<bool>()> call,
           std::optional<QString> done) -> QCoro::Task<> {
    QCoro::Task<bool> running = call();
    const bool ok = co_await running;
    if (!self) co_return;
    if (ok && !done && self->video_) {
      // The re-read shows the camera's new values; the spinner stays until it ends.
      QCoro::Task<QMap<QString, QString>> reading = self->video_->settings(self->serial_);
      const QMap<QString, QString> settings = co_await reading;
      // The card may have been closed during this second wait too, so the pointer is checked again
      // before a member is touched.
      if (!self) co_return;
      self->settings_ = settings;
    }
    self->busy_ = false;
    if (ok) {
      if (done) self->note_ = done;
    } else {
      // settings_ is left as it was, so the choice in force before the tap is still the marked
      // one.
      self->note_ = QStringLiteral("The camera did not take that. Try again.");
    }
    self->_rebuild();
  }(this, std::move(call), std::move(done)));
}
