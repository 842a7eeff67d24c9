// The support side of the Help page: the conversations, one conversation, and the form.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/api/api_exception.h"
#include "app/help/help_page.h"
#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/charts.h"
#include "app/ui/choices.h"
#include "app/ui/hover_row.h"
#include "app/ui/lazy_list.h"
#include "app/ui/page_boxes.h"
#include "app/ui/palette.h"
#include "app/ui/slot.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/tinted_panel.h"
#include "app/ui/date_names.h"

namespace {

// Same values as the constants of the same names in help_page.cpp; each file has its own copy, so
// a change of shade has to be made in both.
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
const QColor kGrey = QColor::fromRgba(0xFF93A1B5);

// Shows a conversation's status in the list. Words and colour are taken from the ticket once, when
// the pill is made, so a changed ticket needs a new pill, which a rebuild of the list brings.
class StatusPill : public QWidget {
 public:
  // The order of the tests matters: a ticket waiting for the user is amber whatever else its
  // status says, then resolved or closed ones are grey, and the rest are cyan.
  StatusPill(const SupportTicket& ticket, QWidget* parent) : QWidget(parent), words_(ticket.statusWords()) {
    if (ticket.yourTurn())
      tone_ = QColor::fromRgba(0xFFF59E0B);
    else if (ticket.status() == QLatin1String("resolved") || ticket.closed())
      tone_ = QColor::fromRgba(0xFF5C6A7E);
    else
      tone_ = QColor::fromRgba(0xFF22D3EE);
    setObjectName(QStringLiteral("statusPill"));
    setAccessibleName(words_);  // painted, not a label: screen readers get the words here
    // Keeps the row's layout at the hinted size, so the pill hugs its words and the subject takes
    // the spare width.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // Leaves 9 pixels on either side and 3 above and below the words. An advance of 60.7 is cut to
  // 60 and gives a width of 78.
  QSize sizeHint() const override {
    const QFontMetricsF fm(style().font);
    return {int(fm.horizontalAdvance(words_)) + 18, int(fm.height()) + 6};
  }
  const QString& words() const { return words_; }
  const QColor& tone() const { return tone_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawTintedPanel(p, QRectF(rect()), tone_, 0.5);
    p.setFont(style().font);
    p.setPen(tone_);
    p.drawText(rect(), Qt::AlignCenter, words_);
  }

 private:
  // Used for measuring and for painting alike; with two different fonts the words could outgrow
  // the pill.
  ui::TextStyle style() const { return ui::T::caption(tone_).withWeight(600); }
  QString words_;
  QColor tone_;
};

// Paints only the rounded ground and border of a message; the author line and text are child
// widgets laid out on top by _thread.
class Bubble : public QWidget {
 public:
  Bubble(bool mine, QWidget* parent) : QWidget(parent), mine_(mine) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Drawn half a pixel in, so that the one-pixel border falls wholly inside the widget and is
    // not cut at the edges.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(path, mine_ ? ui::pal::accentTint : ui::pal::control);
    p.setPen(QPen(mine_ ? ui::pal::withOpacity(ui::pal::accent, 0.35) : ui::pal::border, 1));
    p.drawPath(path);
  }

 private:
  bool mine_;
};

}  // namespace

// Converts to local time before taking the parts, so the day can differ from the stored one: 23:30
// UTC on 4 March reads "5 Mar 00:30" one hour to the east. Hours and minutes are padded to two
// digits, the day is not.
QString HelpPage::_day(const QDateTime& time) {
  const QDateTime t = time.toLocalTime();
  return QStringLiteral("%1 %2 %3:%4")
      .arg(t.date().day())
      .arg(ui::shortMonth(t.date().month()))
      .arg(t.time().hour(), 2, 10, QLatin1Char('0'))
      .arg(t.time().minute(), 2, 10, QLatin1Char('0'));
}

// The plain call for buttons and other methods; it does not wait, and the result arrives through a
// later rebuild.
void HelpPage::_loadTickets() { spawn(loadTickets()); }

// An old error is cleared and the view rebuilt before asking, so "Try again" visibly does
// something. tickets_ is left in place meanwhile: a refresh keeps showing the earlier list, and
// "Reading…" appears only while no list has ever arrived.
QCoro::Task<> HelpPage::loadTickets() {
  QPointer<HelpPage> self(this);
  ticketsError_.reset();
  rebuildSupport();
  try {
    QList<SupportTicket> list = co_await in_.support->tickets();
    if (!self) co_return;
    self->tickets_ = std::move(list);
  } catch (...) {
    // A failure can also arrive after the page was closed, so the catch needs its own test before
    // it touches a member.
    if (!self) co_return;
    self->ticketsError_ =
        failureWords(std::current_exception(), QStringLiteral("Could not read the conversations just now."));
  }
  self->rebuildSupport();
}

// Shows the ticket the row already has at once and then asks for the whole one. If the row's copy
// has no messages, _thread says "Reading…" until they come.
void HelpPage::_openTicket(const SupportTicket& ticket) {
  open_ = ticket;
  writing_ = false;
  sendError_.reset();
  rebuildSupport();
  spawn(openTicket(ticket.id()));
}

// Takes the id by value, as it is needed again after the wait, when the caller's ticket may be
// gone.
QCoro::Task<> HelpPage::openTicket(QString id) {
  QPointer<HelpPage> self(this);
  try {
    SupportTicket whole = co_await in_.support->ticket(id);
    // The user may have moved on during the wait. If ticket 7 was asked for and 9 is open now, or
    // none is, the answer is dropped, so it cannot replace what is on show. Opening the form
    // empties open_ too and is covered by the same test.
    if (!self || !self->open_ || self->open_->id() != id) co_return;
    self->open_ = std::move(whole);
    self->rebuildSupport();
  } catch (...) {
    // The row's ticket stays shown.
  }
}

// Both have to be reset, since rebuildSupport looks at writing_ first and at open_ next. The list
// held in tickets_ is shown again without a new request.
void HelpPage::backToList() {
  writing_ = false;
  open_.reset();
  rebuildSupport();
}

// Opens the form, empty from "New conversation" or filled in from a check. It replaces whatever
// the subject and body editors held. The fields are set before the rebuild because _form reads
// deviceId_ while it builds the camera choice.
void HelpPage::_write(const std::optional<Camera>& about, const std::optional<CheckResult>& found) {
  writing_ = true;
  open_.reset();
  sendError_.reset();
  deviceId_ = about ? std::optional<QString>(about->id()) : std::nullopt;
  reason_ = found ? found->reason : std::nullopt;
  subject_->setText(about ? QStringLiteral("Problem with ") + about->name() : QString());
  // The findings are written in only when both camera and result are given; they end with a
  // heading under which the user goes on writing. The text can be set while the editor is hidden,
  // as the editor is not part of the view.
  body_->setPlainText(about && found ? QStringLiteral("What the station’s check found:\n") + found->asText(*about) +
                                           QStringLiteral("\n\nWhat I have tried:\n")
                                     : QString());
  rebuildSupport();
}

// The rebuild makes the pick button show the new choice; subject and body keep their text because
// their editors are carried over.
void HelpPage::setDeviceId(const std::optional<QString>& id) {
  deviceId_ = id;
  rebuildSupport();
}

// A reply of nothing but spaces or line breaks is quietly not sent. sending_ is set before the
// rebuild, which thereby gives the Send button an empty action, so a second click cannot send the
// same text twice.
void HelpPage::_sendReply() {
  const QString text = reply_->toPlainText().trimmed();
  if (!open_ || text.isEmpty()) return;
  sending_ = true;
  sendError_.reset();
  rebuildSupport();
  spawn(sendReply(open_->id(), text));
}

// Sends the reply, then reads the ticket again so that the new message appears in the thread. The
// two steps share one try block, and delivered tells which of them failed. Id and text are the
// coroutine's own copies and stay alive across the waits.
QCoro::Task<> HelpPage::sendReply(QString id, QString text) {
  QPointer<HelpPage> self(this);
  bool delivered = false;
  try {
    co_await in_.support->reply(id, text);
    delivered = true;
    if (!self) co_return;
    // Emptied only after the reply was accepted; when sending fails the text stays in the editor
    // for another try.
    self->reply_->clear();
    SupportTicket whole = co_await self->in_.support->ticket(id);
    if (!self) co_return;
    if (!self->writing_) self->open_ = std::move(whole);
  } catch (...) {
    // Once the reply went, a failed read of the ticket is silent: the message is not lost and
    // must not look unsent.
    if (self && !delivered)
      self->sendError_ = failureWords(std::current_exception(), QStringLiteral("Could not send it just now."));
  }
  // Needed once more, because the catch above lets a failure through even when the page is gone.
  if (!self) co_return;
  // The list shows message counts and times, which the reply has changed. It is read again even if
  // reading the ticket failed.
  if (delivered) self->_loadTickets();
  // Success and failure both come through here, so the Send button gets its action back either
  // way; the rebuild has to follow the change to show it.
  self->sending_ = false;
  self->rebuildSupport();
}

// Subject and body are trimmed first, so a field of spaces counts as empty. The complaint goes
// into sendError_, which the form shows beside its button, and no request is made.
void HelpPage::_send() {
  const QString subject = subject_->text().trimmed();
  const QString body = body_->toPlainText().trimmed();
  if (subject.isEmpty() || body.isEmpty()) {
    sendError_ = QStringLiteral("Give it a subject and say what is wrong.");
    rebuildSupport();
    return;
  }
  sending_ = true;
  sendError_.reset();
  rebuildSupport();
  spawn(sendNew({subject, body, deviceId_, reason_}));
}

// On success the page goes straight from the form to the new conversation. On failure writing_
// stays set, so the form remains with its text and shows the error.
QCoro::Task<> HelpPage::sendNew(NewTicket ticket) {
  QPointer<HelpPage> self(this);
  try {
    SupportTicket opened = co_await in_.support->open(std::move(ticket));
    if (!self) co_return;
    // writing_ and open_ are changed before the list is loaded, because loading rebuilds the view
    // and would otherwise draw the form again.
    self->writing_ = false;
    self->open_ = std::move(opened);
    self->_loadTickets();
  } catch (...) {
    if (!self) co_return;
    self->sendError_ = failureWords(std::current_exception(), QStringLiteral("Could not send it just now."));
  }
  self->sending_ = false;
  self->rebuildSupport();
}

// Draws the support half from the state: the form if writing_ is set, else the list if no ticket
// is open, else the thread. It runs after every change there, even while the user is typing, so
// the editors are taken out of the old view first and their focus is carried over to the new one.
void HelpPage::rebuildSupport() {
  // The editors outlive every build; they are lent to the view that shows them.
  for (QWidget* w : {static_cast<QWidget*>(subject_), static_cast<QWidget*>(body_), static_cast<QWidget*>(reply_)}) {
    // Read before the editor is moved and hidden, since both take the focus away; the property
    // carries the answer to the end of the method.
    const bool focused = w->hasFocus();
    // Back under the page before the slot gets its new content, so an editor does not share the
    // fate of the view being replaced.
    w->setParent(this);
    w->hide();
    w->setProperty("hadFocus", focused);
  }
  QPointer<HelpPage> self(this);
  QString title, subtitle;
  ui::BarButton* button;
  QWidget* content;
  // Shared by the form and the thread, whose buttons both lead back to the list.
  auto toList = [self] {
    if (self) self->backToList();
  };
  if (writing_) {
    title = QStringLiteral("New conversation with support");
    subtitle = QStringLiteral("Say what is wrong and what you have tried. The support team answers here.");
    button = new ui::BarButton({QStringLiteral("arrow_back"),
                                QStringLiteral("Back to the list"),
                                QStringLiteral("All conversations"),
                                false,
                                {},
                                toList});
    content = _form();
  } else if (!open_) {
    title = QStringLiteral("Support");
    subtitle = QStringLiteral("Your conversations with the support team.");
    button = new ui::BarButton({QStringLiteral("add_comment"),
                                QStringLiteral("Write to the support team"),
                                QStringLiteral("New conversation"),
                                false,
                                {},
                                [self] {
                                  if (self) self->_write();
                                },
                                true});
    content = _list();
  } else {
    title = open_->subject();
    subtitle = open_->statusWords() + (open_->device() ? QStringLiteral(" · ") + *open_->device() : QString());
    button = new ui::BarButton({QStringLiteral("arrow_back"),
                                QStringLiteral("Back to the list"),
                                QStringLiteral("All conversations"),
                                false,
                                {},
                                toList});
    content = _thread(*open_);
  }
  button->setObjectName(QStringLiteral("supportButton"));
  supportSlot_->set(new ui::Section(title, subtitle, button, content, true));
  // Only an editor that the new view has taken in is visible here. Someone typing a reply while
  // the list reloads keeps the focus; after going back to the list the reply editor is hidden and
  // gets none.
  for (QWidget* w : {static_cast<QWidget*>(subject_), static_cast<QWidget*>(body_), static_cast<QWidget*>(reply_)})
    if (w->property("hadFocus").toBool() && w->isVisible()) w->setFocus();
}

// The tests run in a fixed order: an error first, then no answer yet, then an empty answer, then
// the rows. An error therefore hides a list that was read earlier.
QWidget* HelpPage::_list() {
  QPointer<HelpPage> self(this);
  if (ticketsError_) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addStretch(1);
    column->addWidget(new ui::TextBlock(*ticketsError_, ui::T::body(kGrey), box, false, Qt::AlignHCenter));
    column->addSpacing(12);
    auto* again = ui::tapRow(
        new ui::TextLine(QStringLiteral("Try again"), ui::T::body(ui::pal::accentLight)),
        [self] {
          if (self) self->_loadTickets();
        },
        box);
    again->setObjectName(QStringLiteral("tryAgain"));
    column->addWidget(again, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return box;
  }
  // No value means the answer has not come, which is different from an answer with no
  // conversations, handled next.
  if (!tickets_) return ui::centred(new ui::TextLine(QStringLiteral("Reading…"), ui::T::body(kGrey)));
  if (tickets_->isEmpty()) {
    auto* text = new ui::TextBlock(
        QStringLiteral(
            "No conversations yet.\nRun a check on a camera first: it often says what to do. If that does not "
            "fix it, start a conversation and the support team will answer here."),
        ui::T::body(ui::pal::textSecondary), nullptr, false, Qt::AlignHCenter);
    text->fixWidth(380);  // centred: its height is worked out for the width it gets
    return ui::centred(text);
  }
  // Rows may be built later, when tickets_ could hold another list; the copy keeps the indices and
  // the row count in step.
  const QList<SupportTicket> list = *tickets_;
  auto build = [self, list](int i) -> QWidget* {
    const SupportTicket& t = list[i];
    auto* cells = new QWidget;
    auto* row = new QHBoxLayout(cells);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(new ui::TextLine(t.subject(), ui::T::body().withWeight(600), cells));
    // Parts that are missing are left out before joining, so no stray dots appear: "Gate · 3
    // messages · 5 Mar 09:07", or just "1 message".
    QStringList parts;
    if (t.device()) parts << *t.device();
    parts << QStringLiteral("%1 message%2").arg(t.messageCount()).arg(t.messageCount() == 1 ? "" : "s");
    if (t.updatedAt()) parts << _day(*t.updatedAt());
    auto* caption = new ui::TextLine(parts.join(QStringLiteral(" · ")), ui::T::caption(), cells);
    caption->setObjectName(QStringLiteral("ticketCaption"));
    column->addWidget(caption);
    row->addLayout(column, 1);
    row->addWidget(new StatusPill(t, cells), 0, Qt::AlignVCenter);
    // t is a reference here, but capturing it by value copies the ticket, so the click still has
    // it when the row's build call is over.
    return ui::tapRow(cells, [self, t] {
      if (self) self->_openTicket(t);
    });
  };
  auto* rows = new ui::LazyList(
      int(list.size()), [](int) { return 54; }, build);
  rows->setObjectName(QStringLiteral("ticketRows"));
  return rows;
}

// Shows one conversation: the messages, an error from sending if there is one, and the reply row
// unless the ticket is closed.
QWidget* HelpPage::_thread(const SupportTicket& ticket) {
  QPointer<HelpPage> self(this);
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // A ticket without messages is taken as not fully read yet, which is how one from the list can
  // look until openTicket brings the whole.
  if (ticket.messages().isEmpty()) {
    column->addWidget(ui::centred(new ui::TextLine(QStringLiteral("Reading…"), ui::T::body(kGrey))), 1);
  } else {
    auto* messages = new QWidget;
    auto* list = new QVBoxLayout(messages);
    list->setContentsMargins(0, 0, 4, 0);
    list->setSpacing(8);
    for (const SupportMessage& m : ticket.messages()) {
      auto* bubble = new Bubble(m.mine(), messages);
      bubble->setObjectName(m.mine() ? QStringLiteral("mine") : QStringLiteral("theirs"));
      auto* inner = new QVBoxLayout(bubble);
      inner->setContentsMargins(12, 8, 12, 10);
      inner->setSpacing(4);
      const QString head = m.author() + (m.createdAt() ? QStringLiteral(" · ") + _day(*m.createdAt()) : QString());
      inner->addWidget(new ui::TextLine(
          head, ui::T::label(m.mine() ? ui::pal::accentLight : kGrey).withSize(11).withWeight(500), bubble));
      inner->addWidget(new ui::TextBlock(m.body(), ui::T::body(), bubble, true));
      auto* line = new QHBoxLayout;
      // The 32 pixels left free on one side shift the user's own messages to the right and
      // support's to the left.
      if (m.mine()) {
        line->addSpacing(32);
        line->addWidget(bubble, 1);
      } else {
        line->addWidget(bubble, 1);
        line->addSpacing(32);
      }
      list->addLayout(line);
    }
    // Takes up the spare height, so a short conversation stays at the top with its bubbles at
    // their natural height.
    list->addStretch(1);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // The messages follow the width of the area, so long texts wrap and no sideways scrolling is
    // needed.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    area->setWidget(messages);
    column->addWidget(area, 1);
  }
  if (sendError_) {
    auto* error = new ui::TextBlock(*sendError_, ui::T::body(kLightRed), box);
    error->setObjectName(QStringLiteral("sendError"));
    column->addWidget(error);
  }
  // Returns before the reply editor is taken in; it stays hidden under the page, where
  // rebuildSupport put it.
  if (ticket.closed()) {
    column->addWidget(
        new ui::TextBlock(QStringLiteral("This conversation is closed. Start a new one if the problem is back."),
                          ui::T::body(kGrey), box));
    return box;
  }
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  reply_->setParent(box);
  // rebuildSupport hid the editor explicitly, and a widget hidden that way does not appear with
  // its new parent, so it has to be shown here. The form does the same with its two editors.
  reply_->show();
  row->addWidget(reply_, 1);
  auto* send = new ui::BarButton({QStringLiteral("send"), QStringLiteral("Send this reply to the support team"),
                                  sending_ ? QStringLiteral("Sending…") : QStringLiteral("Send"), false, {},
                                  sending_ ? std::function<void()>() : [self] {
                                    if (self) self->_sendReply();
                                  },
                                  true},
                                 box);
  send->setObjectName(QStringLiteral("sendReply"));
  row->addWidget(send, 0, Qt::AlignBottom);
  column->addLayout(row);
  return box;
}

// Builds the view for a new conversation around the page's lasting subject and body editors. The
// chosen camera is not held by the button but in deviceId_, which is also what _send passes on.
QWidget* HelpPage::_form() {
  QPointer<HelpPage> self(this);
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const ui::TextStyle eyebrow = ui::T::eyebrow().withSize(10);
  column->addWidget(new ui::TextLine(QStringLiteral("ABOUT"), eyebrow, box));
  // The first entry stands for no camera and has an empty value, matching an unset deviceId_. The
  // others carry the camera's id, not its serial, as _write also stores the id; with the serial
  // the preset camera would not be found among them.
  std::vector<ui::PickButton<std::optional<QString>>::Entry> entries{
      {QString(), QStringLiteral("No particular camera"), std::nullopt}};
  for (const Camera& c : in_.cameras) entries.push_back({QString(), c.name(), c.id()});
  auto* pick = new ui::PickButton<std::optional<QString>>(
      QStringLiteral("Camera"), deviceId_, entries,
      [self](const std::optional<QString>& id) {
        if (self) self->setDeviceId(id);
      },
      QStringLiteral("videocam"), 280, box);
  pick->setObjectName(QStringLiteral("cameraPick"));
  column->addWidget(pick, 0, Qt::AlignLeft);
  column->addSpacing(6);
  column->addWidget(new ui::TextLine(QStringLiteral("SUBJECT"), eyebrow, box));
  subject_->setParent(box);
  subject_->show();
  column->addWidget(subject_);
  column->addSpacing(6);
  column->addWidget(new ui::TextLine(QStringLiteral("WHAT IS WRONG"), eyebrow, box));
  body_->setParent(box);
  body_->show();
  column->addWidget(body_, 1);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  // As in the thread, the action is empty while a message is on its way, so the form cannot be
  // sent twice.
  auto* send = new ui::BarButton({QStringLiteral("send"), QStringLiteral("Send this to the support team"),
                                  sending_ ? QStringLiteral("Sending…") : QStringLiteral("Send to support"), false, {},
                                  sending_ ? std::function<void()>() : [self] {
                                    if (self) self->_send();
                                  },
                                  true},
                                 box);
  send->setObjectName(QStringLiteral("sendTicket"));
  row->addWidget(send);
  // The error takes the room beside the button; without one a stretch fills it and keeps the
  // button at the left.
  if (sendError_) {
    auto* error = new ui::TextBlock(*sendError_, ui::T::body(kLightRed), box);
    error->setObjectName(QStringLiteral("sendError"));
    row->addWidget(error, 1);
  } else {
    row->addStretch(1);
  }
  column->addLayout(row);
  return box;
}
