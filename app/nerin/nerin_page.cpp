/*
 * Draws the page where the operator asks about the footage, beside counts of the last 30 days and
 * a list of recent detections. The state is the chat object plus a few members: the counts or
 * their error, the picked kind and camera, and the save message. A change to it leads to
 * rebuild(), which makes the widget tree anew and puts it into the slot; the question field is
 * carried over from tree to tree. Callbacks and coroutines hold the page by QPointer, because they
 * can run after it is gone.
 */
#include "app/nerin/nerin_page.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/activity/activity_page.h"
#include "app/alerts/alerts_ui.h"
#include "app/api/api_exception.h"
#include "app/nerin/chat_parts.h"
#include "app/nerin/nerin_turn_view.h"
#include "app/platform/folders.h"
#include "app/platform/guard.h"
#include "app/platform/saved_file.h"
#include "app/ui/bar_button.h"
#include "app/ui/charts.h"
#include "app/ui/chip.h"
#include "app/ui/editors.h"
#include "app/ui/flow_layout.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/lazy_list.h"
#include "app/ui/page_boxes.h"
#include "app/ui/palette.h"
#include "app/ui/show_picture.h"
#include "app/ui/slot.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/vaviviz_page.h"

namespace {

// Most rows the recent list keeps, counted after narrowing.
constexpr int kMostRecent = 60;
// Page width in pixels from which the counts column is shown: it is there at 1000 and not at 999.
constexpr int kWideFrom = 1000;

// Adds a plain s unless n is 1, as in "0 alerts", "1 alert", "2 alerts"; a word with another
// plural does not fit.
QString plural(qint64 n, const QString& word) { return QString::number(n) + ' ' + word + (n == 1 ? "" : "s"); }

}  // namespace

// These raw labels make up the Detections tile and also decide what the recent list shows while
// nothing is picked. A label added here changes both.
QSet<QString> detectionLabelSet() {
  return {"person", "human", "humanoid", "unknown_person", "vehicle", "package", "face", "animal", "pet", "weapon"};
}
// Shares no label with the set above, so no alert counts in both tiles, and sounds appear in the
// recent list only after a kind or a camera is picked.
QSet<QString> soundLabelSet() { return {"sound", "doorbell", "baby_cry", "cry_detection"}; }

// The order matters: _loadCounts() rebuilds the page before it first waits, and that needs the
// field, the slot and `wide_` to be set already.
NerinPage::NerinPage(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  field_ = ui::textEditor(QStringLiteral("Ask about what the cameras saw"), 500, 1, 4, this);
  field_->setObjectName(QStringLiteral("question"));
  // Works on the text of the style the editor came with. If that style no longer contains exactly
  // this border, the replacement finds nothing and the border stays.
  field_->setStyleSheet(
      field_->styleSheet().replace(QStringLiteral("border: 1px solid"), QStringLiteral("border: 0px solid")));
  field_->installEventFilter(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  slot_ = new ui::Slot(this);
  column->addWidget(slot_);
  connect(in_.chat, &NerinChat::changed, this, &NerinPage::_onChat);
  spawn(in_.chat->loadCredits());
  wide_ = width() >= kWideFrom;
  _loadCounts();
  // Focus is asked for on the next pass of the event loop, after the constructor is done and the
  // page can be put into its window. The field may be gone by then, hence the QPointer.
  QTimer::singleShot(0, field_, [f = QPointer<QPlainTextEdit>(field_)] {
    if (f) f->setFocus();
  });
}

NerinPage::~NerinPage() = default;

bool NerinPage::countsShown() const { return wide_; }

void NerinPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Only crossing the limit rebuilds: going from 1100 to 1050 changes nothing, going from 1010 to
  // 990 takes the counts column away. It also corrects the width guessed in the constructor,
  // before the page had its place in a layout.
  const bool wide = width() >= kWideFrom;
  if (wide != wide_) {
    wide_ = wide;
    rebuild();
  }
}

bool NerinPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Both Enter keys send, and Shift+Enter goes on to the editor as a new line. Returning true
    // keeps the key from the editor, which would otherwise put a line break into the field just
    // cleared.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
      _send();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void NerinPage::_loadCounts() { spawn(loadCounts()); }

// The old error is cleared but the old counts are kept, so a second read leaves them on the page
// until new ones arrive. The page may be closed during the wait, so each way out of it checks
// `self` before touching a member.
QCoro::Task<> NerinPage::loadCounts() {
  QPointer<NerinPage> self(this);
  countsError_.reset();
  rebuild();
  try {
    Activity read = co_await in_.loadCounts();
    if (!self) co_return;
    self->counts_ = std::move(read);
  } catch (const ApiException& e) {
    if (!self) co_return;
    // The service's own message is shown as it is; other failures get the general sentence below.
    self->countsError_ = e.message();
  } catch (...) {
    if (!self) co_return;
    self->countsError_ = QStringLiteral("Could not read the counts just now.");
  }
  self->rebuild();
}

void NerinPage::_onChat() {
  rebuild();
  QPointer<NerinPage> self(this);
  // The scroller is looked up when the glide starts, not now, since another rebuild may have
  // replaced it by then. While the starters are shown `conversation_` is null and nothing glides.
  auto area = [self]() -> QWidget* { return self ? self->conversation_ : nullptr; };
  // While an answer is pending the end is what matters: it holds the new question and the working
  // row.
  if (in_.chat->busy()) {
    glideToEnd(this, area);
    return;
  }
  // A long answer read from its end would hide its words under its pictures: show it from its start.
  glideTo(this, area, [](QScrollArea* scroller) {
    // The turn views are direct children of the scrolled content, in the order they were added, so
    // the last one is the newest. Its y is already a scroll offset, which glideTo() keeps in
    // range: a turn at 900 with a maximum of 700 scrolls to 700.
    const auto turns = scroller->widget()->findChildren<NerinTurnView*>(Qt::FindDirectChildrenOnly);
    return turns.isEmpty() ? scroller->verticalScrollBar()->maximum() : turns.last()->y();
  });
}

// A second click on the same kind takes the choice back: person then person gives none, person
// then vehicle gives vehicle. The picked camera stays, so the two narrow the list together.
void NerinPage::pickKind(const QString& label) {
  kind_ = kind_ == label ? std::nullopt : std::optional<QString>(label);
  rebuild();
}

// Switches like pickKind(). The key is the one alerts answer with cameraKey(), not the name on
// screen.
void NerinPage::pickCamera(const QString& key) {
  camera_ = camera_ == key ? std::nullopt : std::optional<QString>(key);
  rebuild();
}

void NerinPage::showAll() {
  kind_.reset();
  camera_.reset();
  rebuild();
}

// Without `text` the question comes from the field; a starter passes its own. The text is taken by
// value because asking can rebuild the page and drop the chip whose callback holds it.
void NerinPage::_send(std::optional<QString> text) {
  const QString question = text.value_or(field_->toPlainText()).trimmed();
  // The busy check is needed although the button is disabled, since Enter and the starters come
  // here too. A question refused here stays in the field.
  if (question.isEmpty() || in_.chat->busy()) return;
  field_->clear();
  spawn(in_.chat->ask(question));
  // Focus is set here as well because rebuild() gives it back only to a field that had it, which
  // is not so after a press on the button or a starter.
  field_->setFocus();
}

// The turn is a copy, so the answer can be written whatever happens to the conversation. Without a
// path the save failed, no folder is opened and the message says so; the message becomes part of
// the page at the next rebuild, which is asked for here.
QCoro::Task<> NerinPage::_saveAnswer(NerinTurn turn) {
  QPointer<NerinPage> self(this);
  const QByteArray bytes = (turn.text + QStringLiteral("\r\n")).toUtf8();
  const std::optional<QString> path = saveInDocuments(
      QStringLiteral("Nerin ") + fileStamp(QDateTime::currentDateTime()) + QStringLiteral(".txt"), bytes);
  if (path) showInFolder(*path);
  if (!self) co_return;
  self->saveMessage_ =
      path ? QStringLiteral("Saved in Documents › Tarnwick Vaviviz.") : QStringLiteral("Could not save the file.");
  self->rebuild();
}

// Evidence without a picture opens nothing. A missing camera or label may be passed on empty, as
// showEvidence() leaves such parts out of the caption.
void NerinPage::_openEvidence(const NerinEvidence& e) {
  if (e.picture.isEmpty()) return;
  showEvidence(this, e, {e.camera, e.label, EvidenceThumb::timeText(e)}, in_.showNamed);
}

// With nothing picked, only detection labels pass. Any pick lifts that rule, so picking a camera
// alone also brings its sounds and motion. The order of the source is kept.
QList<VavivizAlert> NerinPage::recentAlerts() const {
  const bool narrowed = kind_ || camera_;
  const QSet<QString> detections = detectionLabelSet();
  QList<VavivizAlert> out;
  for (const VavivizAlert& a : in_.alerts ? in_.alerts() : QList<VavivizAlert>()) {
    if (kind_ && *kind_ != a.rawLabel()) continue;
    if (camera_ && *camera_ != a.cameraKey()) continue;
    if (!narrowed && !detections.contains(a.rawLabel())) continue;
    out << a;
    // The limit counts matches, not alerts looked at, so a rare kind is searched for through the
    // whole list.
    if (out.size() >= kMostRecent) break;
  }
  return out;
}

// Joins what is picked, kind first, as in "Recent · kind · camera". A camera without a known name
// is shown by its key.
QString NerinPage::recentTitle() const {
  if (!kind_ && !camera_) return QStringLiteral("Recent detections");
  QStringList parts;
  if (kind_) parts << kindWords(*kind_);
  if (camera_) parts << (in_.nameOf ? in_.nameOf(*camera_).value_or(*camera_) : *camera_);
  return QStringLiteral("Recent · ") + parts.join(QStringLiteral(" · "));
}

// Replaces the whole tree but keeps the question field, with its text and cursor. The field has to
// be moved out first, because a child widget is deleted along with its parent. Whether it had the
// focus is read before that, since hiding it takes the focus away.
void NerinPage::rebuild() {
  const bool hadFocus = field_->hasFocus();
  field_->setParent(this);
  field_->hide();
  // The old scroller goes with the old tree. _conversation() sets the pointer again if there are
  // turns to show.
  conversation_ = nullptr;
  QPointer<NerinPage> self(this);
  QList<QWidget*> actions;
  if (const auto& credits = in_.chat->credits()) {
    auto* line = new ui::TextLine(*credits, ui::T::label(ui::pal::textDim));
    line->setObjectName(QStringLiteral("credits"));
    actions << line;
  }
  if (!in_.chat->turns().isEmpty())
    actions << new ui::BarButton({QStringLiteral("add_comment"),
                                  QStringLiteral("Clear this conversation and start again"),
                                  QStringLiteral("New conversation"),
                                  false,
                                  {},
                                  [self] {
                                    if (self) self->in_.chat->clear();
                                  }});
  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(12);
  // The stretches 13 and 10 give the counts about 57% of the width. On a narrow page the chat and
  // the recent list get all of it.
  if (wide_) row->addWidget(ui::scrolling(_countsColumn()), 13);
  auto* right = new QWidget(body);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(12);
  rightColumn->addWidget(_chat(), 3);
  rightColumn->addWidget(_recent(), 2);
  row->addWidget(right, 10);
  slot_->set(new ui::VavivizPage(QStringLiteral("auto_awesome"), QStringLiteral("Ask Nerin"),
                                 QStringLiteral("Ask about what the cameras saw instead of searching through footage."),
                                 actions, {}, body));
  // Only now does the field stand in the new tree, shown again by _chat(), and can take the focus
  // back.
  if (hadFocus) field_->setFocus();
}

// An error comes first, so after a failed second read the older counts give way to the message and
// its button. "Reading…" shows only until the first counts arrive.
QWidget* NerinPage::_countsColumn() {
  QPointer<NerinPage> self(this);
  QWidget* content;
  if (countsError_) {
    content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new ui::TextBlock(*countsError_, ui::T::body(ui::pal::textSecondary), content), 1);
    line->addWidget(new ui::BarButton({QStringLiteral("refresh"),
                                       QStringLiteral("Read the counts again"),
                                       QStringLiteral("Try again"),
                                       false,
                                       {},
                                       [self] {
                                         if (self) self->_loadCounts();
                                       }},
                                      content));
  } else if (!counts_) {
    content = new ui::TextLine(QStringLiteral("Reading…"), ui::T::body(ui::pal::textDim));
  } else {
    const Activity& a = *counts_;
    // Empty when there is no busiest hour; the tile, the sentence under "When it happens" and the
    // marked column then go without one.
    const auto busiest = busiestHour(a.byHour());
    content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QString busiestCamera = QStringLiteral("—");
    if (!a.byCamera().isEmpty()) {
      // The first entry is taken as the busiest, so this relies on byCamera() putting the highest
      // count first.
      const QString key = a.byCamera().first().key;
      busiestCamera = in_.nameOf ? in_.nameOf(key).value_or(key) : key;
    }
    auto* stats = new ui::StatRow({
        new ui::StatTile(QStringLiteral("Alerts"), QString::number(a.shown()), QStringLiteral("last 30 days")),
        new ui::StatTile(QStringLiteral("Detections"), QString::number(a.countOf(detectionLabelSet())),
                         QStringLiteral("person, vehicle, animal…")),
        new ui::StatTile(QStringLiteral("Sound alerts"), QString::number(a.countOf(soundLabelSet()))),
        new ui::StatTile(QStringLiteral("Hidden as nothing"), QString::number(a.suppressed()),
                         QStringLiteral("a branch, a shadow")),
        new ui::StatTile(QStringLiteral("Busiest camera"), busiestCamera,
                         busiest ? QStringLiteral("busiest hour ") + hourWords(*busiest) : QString()),
    });
    stats->setObjectName(QStringLiteral("tiles"));
    column->addWidget(stats);

    std::vector<ui::RankBars::Row> kinds;
    const QSet<QString> never{"motion", "move", "other", "camera_offline"};
    for (const ActivityCount& pair : a.byLabel()) {
      // Left out before the limit is checked, so these labels do not use up any of the eight bars.
      if (never.contains(pair.key)) continue;
      if (kinds.size() >= 8) break;
      kinds.push_back({int(pair.count), pair.key, kindWords(pair.key), {}, alertLook(pair.key).colour});
    }
    auto* kindBars = new ui::RankBars(
        kinds,
        [self](const QString& key) {
          if (self) self->pickKind(key);
        },
        kind_.value_or(QString()));
    kindBars->setObjectName(QStringLiteral("kinds"));
    column->addWidget(new ui::Section(QStringLiteral("Alerts by kind"),
                                      QStringLiteral("Click a kind to narrow the recent detections to it."), nullptr,
                                      kindBars, false));

    std::vector<int> hours;
    for (qint64 n : a.byHour()) hours.push_back(int(n));
    // The bars ask for their texts later, when a new read may have replaced `counts_`, so the
    // callback gets a copy of the hours and not a reference into it.
    const auto byHour = a.byHour();
    column->addWidget(new ui::Section(
        QStringLiteral("When it happens"),
        busiest
            ? QStringLiteral("Most activity is around ") + hourWords(*busiest) + QStringLiteral(", in this PC’s time.")
            : QString(),
        nullptr,
        new ui::ColumnBars(
            hours, [byHour](int h) { return hourWords(h) + QStringLiteral(": ") + plural(byHour[size_t(h)], "alert"); },
            [](int h) -> std::optional<QString> {
              // Hours 0, 6, 12 and 18 get a label; 7 leaves a remainder of 1 and gets none.
              if (h % 6) return std::nullopt;
              return hourWords(h);
            },
            busiest, 120),
        false));

    std::vector<ui::RankBars::Row> cams;
    for (const ActivityCount& pair : a.byCamera()) {
      if (cams.size() >= 8) break;
      // The key travels beside the shown name, so a click picks the right camera even where two
      // share a name.
      cams.push_back({int(pair.count),
                      pair.key,
                      in_.nameOf ? in_.nameOf(pair.key).value_or(pair.key) : pair.key,
                      {},
                      std::nullopt});
    }
    auto* camBars = new ui::RankBars(
        cams,
        [self](const QString& key) {
          if (self) self->pickCamera(key);
        },
        camera_.value_or(QString()));
    camBars->setObjectName(QStringLiteral("cameras"));
    column->addWidget(new ui::Section(QStringLiteral("By camera"),
                                      QStringLiteral("Click a camera to narrow the recent detections to it."), nullptr,
                                      camBars, false));
    column->addStretch(1);
  }
  auto* section = new ui::Section(QStringLiteral("The last 30 days"), QString(), nullptr, content, false);
  section->setObjectName(QStringLiteral("counts"));
  return section;
}

// The subtitle gives the number of all alerts the page was handed, while the rows come from
// recentAlerts(), so "newest 200" can stand above three rows.
QWidget* NerinPage::_recent() {
  QPointer<NerinPage> self(this);
  const QList<VavivizAlert> all = in_.alerts ? in_.alerts() : QList<VavivizAlert>();
  const QList<VavivizAlert> kept = recentAlerts();
  const bool narrowed = kind_ || camera_;
  QWidget* trailing = nullptr;
  if (narrowed)
    trailing = new ui::BarButton({QStringLiteral("filter_alt_off"),
                                  QStringLiteral("Stop narrowing the list"),
                                  QStringLiteral("Show all"),
                                  false,
                                  {},
                                  [self] {
                                    if (self) self->showAll();
                                  }});
  QWidget* content;
  if (kept.isEmpty()) {
    content = new ui::TextLine(narrowed ? QStringLiteral("None of the newest alerts match.")
                                        : QStringLiteral("No detections among the newest alerts."),
                               ui::T::body(ui::pal::textDim), nullptr, Qt::AlignHCenter);
    content->setObjectName(QStringLiteral("recentEmpty"));
  } else {
    auto nameOf = in_.nameOf;
    // Rows can be built after this function has returned, so the callback owns `kept`: index i
    // then means the same alert even if the source list has moved on.
    auto build = [self, kept, nameOf](int i) -> QWidget* {
      const VavivizAlert a = kept[i];
      const AlertLook look = alertLook(a.rawLabel());
      auto* cells = new QWidget;
      auto* row = new QHBoxLayout(cells);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(8);
      row->addWidget(new ui::IconView(look.icon, look.colour, 16, cells));
      auto* label = new ui::TextLine(a.label(), ui::T::body().withWeight(600), cells);
      label->setFixedWidth(130);
      row->addWidget(label);
      // Unlike the title and the bars, a row does not fall back to the key when the camera has no
      // name.
      row->addWidget(new ui::TextLine(nameOf ? nameOf(a.cameraKey()).value_or(QStringLiteral("Unknown camera"))
                                             : QStringLiteral("Unknown camera"),
                                      ui::T::body(ui::pal::textSecondary), cells),
                     1);
      row->addWidget(new ui::TextLine(timeAgo(a.time()), ui::T::caption(), cells));
      return ui::tapRow(cells, [self, a] {
        if (self && self->in_.showAlert) self->in_.showAlert(a);
      });
    };
    auto* list = new ui::LazyList(
        int(kept.size()), [](int) { return 40; }, build);
    list->setObjectName(QStringLiteral("recentRows"));
    // The list scrolls in whatever height it gets: it asks for none, so that the starters above
    // it are shown whole first.
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    content = list;
  }
  auto* section =
      new ui::Section(recentTitle(), QStringLiteral("From the newest %1 alerts. Click one to see it.").arg(all.size()),
                      trailing, content, true);
  section->setObjectName(QStringLiteral("recent"));
  return section;
}

// Starters fill the space until the first turn exists, then the conversation does. The ask button
// is made anew each time with the chat's present busy state, which is how it gets disabled and
// enabled.
QWidget* NerinPage::_chat() {
  QPointer<NerinPage> self(this);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(in_.chat->turns().isEmpty() ? _starters() : _conversation(), 1);
  auto* box = new QHBoxLayout;
  box->setSpacing(8);
  // rebuild() parked the field on the page and hid it; here it joins the new tree and has to be
  // shown again.
  field_->setParent(content);
  field_->show();
  box->addWidget(field_, 1);
  auto* ask = askButton(
      QStringLiteral("Ask Nerin (Enter)"), in_.chat->busy(),
      [self] {
        if (self) self->_send();
      },
      content);
  ask->setObjectName(QStringLiteral("ask"));
  box->addWidget(ask, 0, Qt::AlignBottom);
  column->addLayout(box);
  return new ui::Section(QStringLiteral("Ask about your footage"),
                         QStringLiteral("One question is one credit on the plan."), nullptr, content, true);
}

QWidget* NerinPage::_starters() {
  QPointer<NerinPage> self(this);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(
      new ui::TextBlock(QStringLiteral("Nerin looks through what your cameras recorded and answers in plain "
                                       "words, with the pictures it used. Try one of these:"),
                        ui::T::body(ui::pal::textSecondary), content));
  auto* chips = new QWidget(content);
  auto* flow = new ui::FlowLayout(chips, 8, 8);
  for (const char* starter : {"Was anyone here last night?", "How many people today?", "Which camera is busiest?",
                              "How much of this is noise?", "When does activity peak?", "Any vehicles this week?"}) {
    const QString text = QString::fromUtf8(starter);
    flow->addWidget(new ui::Chip(
        text, false,
        [self, text] {
          // Sends at once without filling in the field. _send() clears the field all the same, so
          // a half-typed question is lost.
          if (self) self->_send(text);
        },
        chips));
  }
  column->addWidget(chips);
  column->addStretch(1);
  // Whole where the page has the room: a row of starters cut in half reads as broken.
  return ui::scrollingWhole(content);
}

QWidget* NerinPage::_conversation() {
  QPointer<NerinPage> self(this);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 6, 0);
  column->setSpacing(14);
  for (const NerinTurn& turn : in_.chat->turns()) {
    // The views must stay direct children of `content`: _onChat() looks for them at that level
    // only, and a wrapper around them would send its glide to the end instead of the newest turn.
    column->addWidget(new NerinTurnView(
        turn,
        [self](const NerinEvidence& e) {
          if (self) self->_openEvidence(e);
        },
        [self, turn] {
          // The lambda keeps a copy of the turn, not a reference into the chat's list, which may
          // have changed when the button is pressed.
          if (self) spawn(self->_saveAnswer(turn));
        },
        content));
  }
  if (saveMessage_) {
    auto* note = new ui::TextLine(*saveMessage_, ui::T::caption(ui::pal::textSecondary), content);
    note->setObjectName(QStringLiteral("saveMessage"));
    column->addWidget(note);
  }
  if (in_.chat->busy())
    column->addLayout(workingRow(QStringLiteral("Nerin is looking through your footage…"), false, content));
  // Takes up the spare height, so a short conversation stays at the top instead of being spread
  // out.
  column->addStretch(1);
  // From here on the glide started by _onChat() finds this scroller.
  conversation_ = ui::scrolling(content);
  conversation_->setObjectName(QStringLiteral("conversation"));
  // It scrolls in its three parts of the column's height: asking for its whole length took the
  // recent detections' two parts away.
  conversation_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  return conversation_;
}
