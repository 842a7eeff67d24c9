/*
 * Runs one cloud search over a card day and draws its progress and finds. _search asks the
 * repository for a search id, then a two-second timer and one immediate reading go through _read
 * until a shown reading is no longer running. setWindow, _search and _read change the members and
 * end in rebuild, which makes everything below the sentence field anew from them. The coroutines
 * hold a QPointer to the panel and test it after an await, because the panel can be deleted while
 * they wait.
 */
#include "app/recordings/card_nerin.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/api/api_exception.h"
#include "app/platform/guard.h"
#include "app/recordings/recordings_panel.h"
#include "app/ui/bar_button.h"
#include "app/ui/editors.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/net_picture.h"
#include "app/ui/palette.h"
#include "app/ui/slot.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QColor kRed = QColor::fromRgba(0xFFEF4444);
// Also compared against in rebuild, so that this sentence in the status line is not followed by a
// second one saying nothing was found.
const QString kNothingToSearch = QStringLiteral(
    "Nothing to look through: the card holds no recordings in this part of the day, or could not be read.");

// The QPointer is taken by value, so the coroutine's frame holds its own copy; a start for a panel
// already deleted ends here without a call.
QCoro::Task<> runSearch(QPointer<CardNerin> panel) {
  if (panel) co_await panel->_search();
}
QCoro::Task<> runRead(QPointer<CardNerin> panel, QString id) {
  if (panel) co_await panel->_read(std::move(id));
}

}  // namespace

// The initialisers follow the struct's order: from, key, label, to. The whole day has both ends
// empty, and _search passes the ends on to the repository as they stand here. The whole day must
// stay first, since _search falls back to the first entry.
const QList<CardNerin::Window>& CardNerin::_windows() {
  static const QList<Window> windows{
      {QString(), QStringLiteral("day"), QStringLiteral("Whole day"), QString()},
      {QStringLiteral("00:00"), QStringLiteral("night"), QStringLiteral("Night"), QStringLiteral("06:00")},
      {QStringLiteral("06:00"), QStringLiteral("morning"), QStringLiteral("Morning"), QStringLiteral("12:00")},
      {QStringLiteral("12:00"), QStringLiteral("afternoon"), QStringLiteral("Afternoon"), QStringLiteral("18:00")},
      {QStringLiteral("18:00"), QStringLiteral("evening"), QStringLiteral("Evening"), QStringLiteral("24:00")},
  };
  return windows;
}

// A failure is tested first, as a failed search with nothing counted would otherwise read as a
// card without recordings. A finished search with 300 of 300 checked, 4 matches and 25 skipped
// gives "Checked all 300 of 300 moments · 4 found · 25 not looked at (a busy day is sampled)".
QString CardNerin::statusWords(const CardSearchState& state) {
  if (state.state == QStringLiteral("failed"))
    return state.error && !state.error->isEmpty() ? *state.error : QStringLiteral("The search did not finish.");
  // "0 of 0 moments" would read as a result: nothing was there to look at.
  if (!state.running() && state.total <= 0 && state.checked <= 0 && state.matches.isEmpty()) return kNothingToSearch;
  QString text =
      (state.running() ? QStringLiteral("Checked") : QStringLiteral("Checked all")) +
      QStringLiteral(" %1 of %2 moments · %3 found").arg(state.checked).arg(state.total).arg(state.matches.size());
  if (state.skipped >= 1) text += QStringLiteral(" · %1 not looked at (a busy day is sampled)").arg(state.skipped);
  return text;
}

CardNerin::CardNerin(std::shared_ptr<SdCardRepository> repository, QString serial, QDate day,
                     std::function<void(const QDateTime&)> onPlay, QWidget* parent)
    : QWidget(parent),
      repository_(std::move(repository)),
      serial_(std::move(serial)),
      day_(day),
      onPlay_(std::move(onPlay)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 4, 0, 0);
  column->setSpacing(10);
  auto* title = new QHBoxLayout;
  title->setSpacing(8);
  title->addWidget(new ui::IconView(QStringLiteral("auto_awesome"), kAccent, 18, this));
  title->addWidget(new ui::TextLine(QStringLiteral("Ask Nerin about this day"), ui::T::title(), this), 1);
  column->addLayout(title);
  column->addWidget(new ui::TextBlock(
      QStringLiteral("Say what you are looking for. Nerin goes through the day’s footage on the card and lists the "
                     "moments it found. One search is one credit."),
      ui::T::caption(ui::pal::textSecondary), this));
  // Made once and kept outside body_, so the typed sentence and the cursor survive each rebuild.
  query_ = ui::lineEditor(QStringLiteral("A person at the gate, a white car, a delivery…"), 300, this);
  query_->setObjectName(QStringLiteral("cardQuery"));
  QPointer<CardNerin> self(this);
  connect(query_, &QLineEdit::returnPressed, this, [self] {
    if (self) spawn(runSearch(self));
  });
  column->addWidget(query_);
  body_ = new ui::Slot(this);
  column->addWidget(body_, 1);
  // Comes last because it fills body_ and reads the members set above.
  rebuild();
}

CardNerin::~CardNerin() {
  // The timer is a child object and is deleted only by the base destructor; stopping it here ends
  // its ticks before that.
  if (poll_) poll_->stop();
}

// True while the id of a new search is awaited, or while the reading shown last says the search is
// running.
bool CardNerin::busy() const { return starting_ || (state_ && state_->running()); }

bool CardNerin::polling() const { return poll_ && poll_->isActive(); }

void CardNerin::setWindow(const QString& key) {
  // The part of the day stays fixed while busy, so the highlighted chip is the part being
  // searched.
  if (busy()) return;
  window_ = key;
  rebuild();
}

QCoro::Task<> CardNerin::_search() {
  const QString sentence = query_->text().trimmed();
  // A sentence of spaces alone counts as empty. Return reaches this method even while the button
  // has no action, so busy is tested here too.
  if (sentence.isEmpty() || busy()) co_return;
  QPointer<CardNerin> self(this);
  Window window = _windows().first();
  for (const Window& w : _windows())
    if (w.key == window_) window = w;
  // Set before the first await: a click or Return during the wait then finds busy() true and
  // starts nothing.
  starting_ = true;
  error_.reset();
  state_.reset();
  // With the id cleared, a reading of the earlier search that is still under way no longer matches
  // in _read and is dropped.
  searchId_.clear();
  rebuild();
  // A shared copy in the coroutine's frame keeps the repository alive through the await even if
  // the panel goes.
  const auto repository = repository_;
  // After the try, one of these two is set: the id on success, the failure's words otherwise.
  std::optional<QString> id;
  std::optional<QString> failure;
  try {
    id = co_await repository->searchDay(serial_, day_, sentence, window.from, window.to);
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (...) {
    failure = QStringLiteral("The search could not start just now.");
  }
  if (!self) co_return;
  if (id) {
    searchId_ = *id;
    // A tick the old timer still gets in carries its own search's id, which _read then drops.
    if (poll_) poll_->deleteLater();
    poll_ = new QTimer(this);
    const QString searchId = *id;
    connect(poll_, &QTimer::timeout, this, [self, searchId] {
      if (self) spawn(runRead(self, searchId));
    });
    poll_->start(2000);
    // The timer's first tick comes only after 2000 ms; this reading asks for the state without
    // that delay.
    spawn(runRead(self, searchId));
  } else {
    error_ = failure;
  }
  starting_ = false;
  rebuild();
}

QCoro::Task<> CardNerin::_read(QString id) {
  QPointer<CardNerin> self(this);
  const auto repository = repository_;
  // Readings may come back out of order: one is shown only when nothing asked later was.
  const quint64 reading = ++readsAsked_;
  try {
    CardSearchState state = co_await repository->searchState(id);
    // Dropped when the panel is gone, another search has taken over, or a later reading is already
    // shown. If readings 3 and 4 are under way and 4 returns first, readShown_ becomes 4 and 3 is
    // refused because 3 <= 4.
    if (!self || id != searchId_ || reading <= readShown_) co_return;
    readShown_ = reading;
    state_ = std::move(state);
    // A reading that throws does not get here, so the timer goes on after a failed reading and
    // stops only on a finished state.
    if (!state_->running() && poll_) poll_->stop();
    rebuild();
  } catch (...) {
    // The next tick reads again.
  }
}

// Builds a whole new content widget from the members and hands it to body_ at the end, rather than
// editing the old one. Call it after a change to window_, error_, state_ or starting_, or the
// panel goes on showing the old values.
void CardNerin::rebuild() {
  QPointer<CardNerin> self(this);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* chips = new QHBoxLayout;
  chips->setSpacing(4);
  // Read once, so the chips and the button agree. While busy they get an empty std::function in
  // place of their action.
  const bool isBusy = busy();
  for (const Window& w : _windows()) {
    const bool chosen = w.key == window_;
    const QString key = w.key;
    auto* chip = new ui::HoverRow(new ui::TextLine(w.label, ui::T::label(chosen ? kAccent : ui::pal::textSecondary)),
                                  {isBusy ? std::function<void()>() : [self, key] {
                                     if (self) self->setWindow(key);
                                   },
                                   {},
                                   chosen,
                                   QMargins(10, 5, 10, 5)},
                                  content);
    chip->setObjectName(QStringLiteral("window:") + w.key);
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  column->addLayout(chips);
  auto* search = new ui::BarButton(
      {QStringLiteral("search"),
       QStringLiteral("Nerin looks through this day of the card for what you described. Uses one credit; the camera "
                      "must be online"),
       isBusy ? QStringLiteral("Looking…") : QStringLiteral("Look through the day"), false, std::nullopt,
       isBusy ? std::function<void()>() : [self] {
         if (self) spawn(runSearch(self));
       },
       true},
      content);
  search->setObjectName(QStringLiteral("cardSearch"));
  column->addWidget(search, 0, Qt::AlignLeft);
  // error_ belongs to a search that could not start; one that started and then failed is told
  // through state_ below.
  if (error_) {
    auto* error = new ui::TextBlock(*error_, ui::T::caption(kRed), content);
    error->setObjectName(QStringLiteral("searchError"));
    column->addWidget(error);
  }
  if (state_) {
    const bool failed = state_->state == QStringLiteral("failed");
    auto* status =
        new ui::TextBlock(statusWords(*state_), ui::T::caption(failed ? kRed : ui::pal::textSecondary), content);
    status->setObjectName(QStringLiteral("searchStatus"));
    column->addWidget(status);
    if (state_->running()) {
      auto* bar = new QProgressBar(content);
      // A range of 0 to 0 makes QProgressBar show a moving busy mark instead of a percentage.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedHeight(2);
      column->addWidget(bar);
    }
  }
  // The list does not wait for the end: matches in a reading of a running search are shown as
  // well.
  if (state_ && !state_->matches.isEmpty()) {
    auto* scroll = new QScrollArea(content);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    QList<QPair<QByteArray, QByteArray>> headers;
    // Converted once here, as the same headers go with each thumbnail's request.
    const QMap<QString, QString> auth = repository_->authHeaders();
    for (auto it = auth.cbegin(); it != auth.cend(); ++it) headers.append({it.key().toUtf8(), it.value().toUtf8()});
    for (const CardMatch& match : state_->matches) {
      auto* cell = new QWidget;
      auto* across = new QHBoxLayout(cell);
      across->setContentsMargins(0, 0, 0, 0);
      across->setSpacing(10);
      auto* thumb = new ui::NetPicture({ui::NetPicture::Fit::cover, {}, QColor(0xFF10151C), 6, false}, cell);
      thumb->setFixedSize(112, 63);
      thumb->setSource(match.thumbnail, headers);
      across->addWidget(thumb);
      auto* words = new QVBoxLayout;
      words->setSpacing(2);
      words->addWidget(new ui::TextLine(clock(match.start), ui::T::mono(kAccent, 12), cell));
      auto* note = new ui::TextBlock(match.note, ui::T::caption(ui::pal::textSecondary), cell);
      // Limits a long note to three lines' height and 2 pixels: with a line spacing of 16 that is
      // 50.
      note->setMaximumHeight(int(ui::T::caption().lineSpacing() * 3) + 2);
      words->addWidget(note);
      words->addStretch(1);
      across->addLayout(words, 1);
      // Copied for the click handler, because a later reading replaces state_ and the match with
      // it.
      const QDateTime start = match.start;
      auto* row = new ui::HoverRow(cell,
                                   {[self, start] {
                                      // onPlay_ is looked up at the click, so a callback given
                                      // through setOnPlay also serves rows already built.
                                      if (self && self->onPlay_) self->onPlay_(start);
                                    },
                                    {},
                                    false,
                                    QMargins(6, 6, 6, 6)},
                                   list);
      row->setObjectName(QStringLiteral("match"));
      rows->addWidget(row);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
  } else {
    // Stays empty before the first reading, and when the status line already says there was
    // nothing to look through.
    QString words;
    if (state_ && statusWords(*state_) != kNothingToSearch)
      words = state_->running() ? QStringLiteral("Nothing found yet.")
                                : QStringLiteral("Nerin did not find that in this part of the day.");
    // This stretch and the one after the line share the free height, which centres the line.
    column->addStretch(1);
    if (!words.isEmpty()) {
      auto* line = new ui::TextBlock(words, ui::T::caption(ui::pal::textDim), content, false, Qt::AlignHCenter);
      line->setObjectName(QStringLiteral("nothing"));
      column->addWidget(line);
    }
    column->addStretch(1);
  }
  body_->set(content);
}
