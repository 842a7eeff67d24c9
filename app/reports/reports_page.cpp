/*
 * Lets a user have reports written from camera detections, and read, save or email a seven-day
 * summary, as two tabs of one page. Choices, chat changes and server replies are stored in
 * members, then rebuild() replaces the whole view from them through _written() or _weekView(). The
 * written tab draws the chat's turns; the weekly tab draws week_ and the email settings that
 * _loadWeek() fetches. Free functions turn the same data into an HTML page or plain text for
 * saving. Coroutines that wait hold a QPointer to the page and must test it after each wait before
 * touching a member.
 */
#include "app/reports/reports_page.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/activity/activity_page.h"
#include "app/api/api_exception.h"
#include "app/api/recordings.h"
#include "app/nerin/chat_parts.h"
#include "app/nerin/nerin_page.h"
#include "app/nerin/nerin_turn_view.h"
#include "app/platform/folders.h"
#include "app/platform/guard.h"
#include "app/platform/saved_file.h"
#include "app/ui/bar_button.h"
#include "app/ui/brand.h"
#include "app/ui/charts.h"
#include "app/ui/choices.h"
#include "app/ui/editors.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/markdown_lite.h"
#include "app/ui/page_boxes.h"
#include "app/ui/palette.h"
#include "app/ui/show_picture.h"
#include "app/ui/slot.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/vaviviz_page.h"
#include "app/ui/date_names.h"

namespace {

// The ampersand has to be replaced first: done last, it would also hit the entities just made, and
// "<" would end as "&amp;lt;". The double quote is covered because reportHtml puts a value inside
// a quoted src attribute.
QString escaped(QString text) {
  return text.replace('&', QStringLiteral("&amp;"))
      .replace('<', QStringLiteral("&lt;"))
      .replace('>', QStringLiteral("&gt;"))
      .replace('"', QStringLiteral("&quot;"));
}

// The time is turned into local time before date and hour are taken, so both come from the same
// local day even when the value was given in UTC.
QString stampOf(const QDateTime& time) {
  const QDateTime t = time.toLocalTime();
  return ymd(t.date()) + ' ' + ui::_two(t.time().hour()) + ':' + ui::_two(t.time().minute());
}

// The weekly e-mail switch: 30 x 17, a 13 wide knob that moves in 120 ms.
class Switch : public QWidget {
 public:
  // A new switch is built for every state, so the knob is drawn where the state puts it.
  Switch(bool on, QWidget* parent) : QWidget(parent), on_(on), position_(on ? 1 : 0) {
    setFixedSize(30, 17);
    // Clicks pass through to the row around the switch, which emailSettings() makes the click
    // target. The widget itself has no click handling.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    // The radius is half the height of 17, which makes both ends full half circles.
    track.addRoundedRect(QRectF(rect()), 8.5, 8.5);
    p.fillPath(track, on_ ? ui::pal::accent : ui::pal::pressed);
    p.setPen(Qt::NoPen);
    p.setBrush(on_ ? QColor(Qt::white) : ui::pal::textSecondary);
    // position_ is 0 or 1 from the constructor. Off, the knob covers x 2 to 15; on, 2 + 13 = 15 to
    // 28, so it stays 2 from either end of the 30 wide track.
    p.drawEllipse(QRectF(2 + position_ * 13, 2, 13, 13));
  }

 private:
  bool on_;
  qreal position_;
};

// Two blocks side by side from 900 of width (5 parts to 3), else one above the other. Placed by
// hand, so that no layout is replaced while the page is being laid out.
class WeekBlocks : public QWidget {
 public:
  WeekBlocks(QWidget* left, QWidget* right, QWidget* parent) : QWidget(parent), left_(left), right_(right) {
    // Both blocks arrive without a parent from _weekView(). Taking them as children ties their
    // lifetime to this widget and makes the coordinates in resizeEvent() relative to it.
    left_->setParent(this);
    right_->setParent(this);
  }
  QSize sizeHint() const override { return {900, heightFor(900)}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return heightFor(w); }
  // The height needed depends on the width, so the current width is used once there is one; before
  // that the answer is worked out for 900.
  QSize minimumSizeHint() const override { return {0, heightFor(width() > 0 ? width() : 900)}; }

 protected:
  // Places the children by the same split that heightFor() measures with; the two must be changed
  // together, or a block is cut off or leaves a hole.
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    const int w = width();
    if (w >= 900) {
      // The 12 between the blocks comes off before the split. At 900 the left block gets 888 * 5 /
      // 8 = 555 and the right one 333. What the integer division drops goes to the right block, so
      // the widths and the gap always add up to w.
      const int lw = (w - 12) * 5 / 8;
      left_->setGeometry(0, 0, lw, heightOf(left_, lw));
      right_->setGeometry(lw + 12, 0, w - lw - 12, heightOf(right_, w - lw - 12));
    } else {
      const int lh = heightOf(left_, w);
      left_->setGeometry(0, 0, w, lh);
      right_->setGeometry(0, lh + 12, w, heightOf(right_, w));
    }
    // Tells the surrounding layout how tall the blocks are at this width, so the page scrolls
    // instead of squeezing them. The value is worked out from the width, so a further resize at
    // the same width asks for the same height and the exchange settles.
    setMinimumHeight(heightFor(w));
  }

 private:
  // A widget whose height does not follow its width, or that answers zero or less, is measured by
  // its size hint instead.
  static int heightOf(QWidget* w, int width) {
    const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : -1;
    return h > 0 ? h : w->sizeHint().height();
  }
  // Side by side the taller block decides; stacked, both heights and the gap of 12 add up. Blocks
  // of 400 and 300 need 400 in the first case and 712 in the second.
  int heightFor(int w) const {
    if (w >= 900) {
      const int lw = (w - 12) * 5 / 8;
      return qMax(heightOf(left_, lw), heightOf(right_, w - lw - 12));
    }
    return heightOf(left_, w) + 12 + heightOf(right_, w);
  }
  QWidget* left_;
  QWidget* right_;
};

class ReportCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::paintPageSurface(p, QRectF(rect()));
  }
};

}  // namespace

QString reportHtml(const QList<NerinEvidence>& evidence, const QDateTime& time, const QString& text,
                   const QString& title) {
  QString figures;
  for (const NerinEvidence& e : evidence) {
    // Evidence without a picture gets no figure, so its camera, label and time do not appear in
    // the list of pictures either.
    if (e.picture.isEmpty()) continue;
    QStringList caption;
    // Empty parts are dropped before joining, so no separator is left hanging: camera "Gate" with
    // label "person" and no time gives "Gate · person", and "Gate" alone gives just "Gate".
    for (const QString& part : {e.camera, e.label, e.at ? stampOf(*e.at) : QString()})
      if (!part.isEmpty()) caption << part;
    figures += QStringLiteral("<figure><img src=\"") + escaped(e.picture) + QStringLiteral("\"><figcaption>") +
               escaped(caption.join(QStringLiteral(" · "))) + QStringLiteral("</figcaption></figure>\n");
  }
  QString html;
  html += QStringLiteral("<!doctype html>\n");
  html += QStringLiteral("<html><head><meta charset=\"utf-8\"><title>") + escaped(title) + QStringLiteral("</title>\n");
  html += QStringLiteral("<style>\n");
  html += QStringLiteral(
      "body{font-family:Segoe UI,Arial,sans-serif;max-width:820px;margin:32px auto;padding:0 24px;color:#111;line-height:1.5}\n"
      "header{border-bottom:2px solid #111;margin-bottom:16px;padding-bottom:8px}\n"
      "header small{color:#555}\n"
      "h1{font-size:22px}h2{font-size:18px}h3,h4{font-size:15px}\n"
      ".pics{display:flex;flex-wrap:wrap;gap:10px;margin-top:20px}\n"
      "figure{margin:0;width:250px;break-inside:avoid}img{width:100%;border:1px solid #ccc}\n"
      "figcaption{font-size:12px;color:#444}\n");
  html += QStringLiteral("</style></head><body>\n");
  html += QStringLiteral("<header><b>Tarnwick™</b> · ") + escaped(title) + QStringLiteral("<br><small>Written ") +
          stampOf(time) + QStringLiteral(" from what the cameras detected.</small></header>\n");
  html += ui::MarkdownLite::toHtml(text) + '\n';
  // The heading belongs to the figures: a report whose evidence has no pictures ends after its
  // text.
  if (!figures.isEmpty())
    html += QStringLiteral("<h3>Pictures</h3><div class=\"pics\">") + figures + QStringLiteral("</div>");
  html += QStringLiteral("\n</body></html>\n");
  return html;
}

// Builds the file as a list of lines, where an empty string makes a blank line between blocks.
// Camera names come through nameOf, so this function needs no camera list of its own.
QString _weekText(const Activity& a, const std::function<QString(const QString&)>& nameOf, const QDate& today) {
  QStringList lines;
  lines << QStringLiteral("Tarnwick™ weekly summary") << QStringLiteral("The last 7 days, written ") + ymd(today)
        << QString() << QStringLiteral("Alerts: %1").arg(a.shown())
        << QStringLiteral("Detections (a person, vehicle, animal... was named): %1").arg(a.countOf(detectionLabelSet()))
        << QStringLiteral("Vehicles: %1").arg(a.countOf({QStringLiteral("vehicle")}))
        << QStringLiteral("Sound alerts: %1").arg(a.countOf(soundLabelSet()))
        << QStringLiteral("Hidden as nothing: %1").arg(a.suppressed()) << QString();
  // Without a busiest hour both hour lines are left out, not written with a made-up hour.
  if (const auto busiest = busiestHour(a.byHour())) {
    lines << QStringLiteral("Busiest hour: ") + hourWords(*busiest);
    lines << QStringLiteral("Quietest hour: ") + hourWords(a.quietHour().value_or(0));
  }
  lines << QString() << QStringLiteral("Day by day");
  for (const ActivityCount& pair : a.byDay()) lines << QStringLiteral("  %1: %2").arg(pair.key).arg(pair.count);
  lines << QString() << QStringLiteral("By camera");
  for (const ActivityCount& pair : a.byCamera())
    lines << QStringLiteral("  %1: %2").arg(nameOf(pair.key)).arg(pair.count);
  // join() puts the line end only between lines, so one more is added to close the last line.
  return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// The table is built on first use and lives until the program ends, so the reference stays valid.
// In each row the key is what audience_ stores, the label is what the user sees, and the last text
// goes into the question to Nerin. The first row is also what _write() falls back on.
const QList<ReportsPage::Audience>& ReportsPage::audiences() {
  static const QList<Audience> table{
      {"incident", "Incident report", "incident report"},
      {"stakeholder", "For a manager", "report for a manager or stakeholder"},
      {"staff", "Staff briefing", "staff briefing"},
      {"police", "For the police", "incident report suitable for police review"},
  };
  return table;
}

// Each entry is detail, label, value, in the order rebuild() unpacks them. The value is what when_
// stores: one of two fixed phrases, or a date text for each of the 14 days before today.
// _whenWords() compares against those two phrases, so changing one here means changing it there.
QList<std::array<QString, 3>> ReportsPage::whenEntries(const QDate& today) {
  QList<std::array<QString, 3>> out{
      {QStringLiteral("9pm to 6am"), QStringLiteral("Last night"), QStringLiteral("last night")},
      {QString(), QStringLiteral("Today"), QStringLiteral("today")}};
  // n counts back from yesterday, so today is not listed a second time; with the two fixed entries
  // the list has 16.
  for (int n = 1; n <= 14; ++n) {
    const QDate day = today.addDays(-n);
    const QString value = ymd(day);
    out.append(
        {QString(), n == 1 ? QStringLiteral("Yesterday") : dayWords(value) + ' ' + ui::shortMonth(day.month()), value});
  }
  return out;
}

ReportsPage::ReportsPage(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  // The follow-up field is made once and outlives each rebuild, so a half-typed question is kept.
  // rebuild() and _written() only move it between parents.
  followUp_ = ui::lineEditor(QStringLiteral("Ask a follow-up about this report"), 500, this);
  followUp_->hide();
  connect(followUp_, &QLineEdit::returnPressed, this, &ReportsPage::_ask);
  recipient_ = nullptr;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  slot_ = new ui::Slot(this);
  column->addWidget(slot_);
  // Connected before the credits are asked for, so a change signalled while they load already
  // reaches _onChat().
  connect(in_.chat, &NerinChat::changed, this, &ReportsPage::_onChat);
  spawn(in_.chat->loadCredits());
  // Comes last because it uses followUp_ and slot_, which must exist by then.
  rebuild();
}

ReportsPage::~ReportsPage() = default;

// Makes the choice fit into a sentence: the two fixed phrases stand as they are, while a date gets
// "on " before it.
QString ReportsPage::_whenWords() const {
  if (when_ == QLatin1String("last night") || when_ == QLatin1String("today")) return when_;
  return QStringLiteral("on ") + when_;
}

// i is the index of an answer, and its title is the text of the question directly before it. The
// first turn, an index past the end, or an answer that follows another answer gets the plain title
// "Report".
QString ReportsPage::_titleOf(int i) const {
  const auto& turns = in_.chat->turns();
  if (i > 0 && i < turns.size() && turns[i - 1].isQuestion) return turns[i - 1].text;
  return QStringLiteral("Report");
}

void ReportsPage::pickView(bool weekly) {
  weekTab_ = weekly;
  rebuild();
  // The week is fetched only when none has been read, so going back and forth between the tabs
  // does not ask the server again; the Refresh button does that. After a first load that failed,
  // week_ is still empty and opening the tab tries again.
  if (weekly && !week_) spawn(_loadWeek());
}

void ReportsPage::setWhen(const QString& when) {
  when_ = when;
  rebuild();
}
void ReportsPage::setSerial(const std::optional<QString>& serial) {
  serial_ = serial;
  rebuild();
}
void ReportsPage::setAudience(const QString& key) {
  audience_ = key;
  rebuild();
}
void ReportsPage::setScheduleDay(const QString& day) {
  scheduleDay_ = day;
  rebuild();
}
void ReportsPage::toggleWeekly() {
  // Until the server's setting is known there is nothing to flip. The change stays on the page:
  // only _saveEmail() sends it.
  if (!sendWeekly_) return;
  sendWeekly_ = !*sendWeekly_;
  rebuild();
}

void ReportsPage::_write() {
  // The button loses its handler while the chat is busy, but that depends on the last rebuild;
  // this test looks at the chat itself.
  if (in_.chat->busy()) return;
  std::optional<Camera> camera;
  // serial_ is matched against the present camera list. With no serial chosen, or one that is not
  // in the list, camera stays empty and the question is built without a camera name.
  for (const Camera& c : in_.cameras)
    if (serial_ && c.serial() == *serial_) {
      camera = c;
      break;
    }
  // Starts from the first audience, so a key that matches no row still gives a usable one.
  Audience audience = audiences().first();
  for (const Audience& a : audiences())
    if (a.key == audience_) audience = a;
  const QString question =
      reportQuestion(_whenWords(), camera ? std::optional<QString>(camera->name()) : std::nullopt, audience.words);
  // A short form of the request goes to the chat beside the full question, for example "Incident
  // report · last night · Gate", or without the last part when no camera is chosen.
  QString label = audience.label + QStringLiteral(" · ") + when_;
  if (camera) label += QStringLiteral(" · ") + camera->name();
  spawn(in_.chat->ask(question, label));
}

void ReportsPage::_ask() {
  const QString text = followUp_->text().trimmed();
  // Tested before the field is cleared, so a question entered while Nerin is still writing stays
  // there to be sent later.
  if (text.isEmpty() || in_.chat->busy()) return;
  followUp_->clear();
  spawn(in_.chat->ask(text));
}

void ReportsPage::_onChat() {
  rebuild();
  QPointer<ReportsPage> self(this);
  // Looks the list up when called instead of keeping a pointer, because each rebuild makes a new
  // one. It gives null when the page is gone, and on the weekly tab, where rebuild() leaves list_
  // null.
  auto area = [self]() -> QWidget* { return self ? self->list_ : nullptr; };
  // While an answer is being written the view follows the end of the list, where _written() puts
  // the progress row.
  if (in_.chat->busy()) {
    glideToEnd(this, area);
    return;
  }
  // A report a little taller than the list, read from the list's end, opened with its top edge
  // (the title and the buttons) cut off: the glide stops where the newest report starts.
  glideTo(this, area, [](QScrollArea* scroller) {
    const int end = scroller->verticalScrollBar()->maximum();
    // Finds the cards by the object name that _written() gives them. Only direct children count,
    // and they come in the order they were added, so the last one is the newest report.
    const auto reports =
        scroller->widget()->findChildren<QWidget*>(QStringLiteral("report"), Qt::FindDirectChildrenOnly);
    if (reports.isEmpty()) return end;
    const int margin = scroller->widget()->layout()->contentsMargins().top();
    // Stops at the top of the newest card less the list's margin, but never past the end. With an
    // end of 1000 and a margin of 12, a card at 812 stops at 800; a short one at 1300 would give
    // 1288 and stops at 1000.
    return qMin(end, reports.last()->y() - margin);
  });
}

// Reads two things in turn, the week and then the email settings, and rebuilds after each so the
// numbers show without waiting for the settings. A failed week does not end it: the settings are
// still asked for. Each failure ends up as words on the page, not as an exception to the caller.
QCoro::Task<> ReportsPage::_loadWeek() {
  QPointer<ReportsPage> self(this);
  weekError_.reset();
  emailNote_.reset();
  // On a first load this shows the "Reading…" line. On a refresh the old numbers stay in place,
  // since week_ is not emptied.
  rebuild();
  try {
    // The result goes into a local first. The page can be closed during the wait, so week_ may be
    // written only after self has been tested.
    Activity read = co_await in_.repository->load(7);
    if (!self) co_return;
    self->week_ = std::move(read);
  } catch (...) {
    if (!self) co_return;
    self->weekError_ = failureWords(std::current_exception(), QStringLiteral("Could not read the week just now."));
  }
  // A login without this right is told so, and the settings are not requested at all.
  if (!self->in_.canEmail) {
    self->emailNote_ = QStringLiteral("This login cannot set the weekly email.");
    self->rebuild();
    co_return;
  }
  self->rebuild();
  try {
    const QJsonValue reply = co_await self->in_.repository->reportSettings();
    if (!self) co_return;
    const QJsonObject map = reply.toObject();
    const QJsonObject settings = map.value(QStringLiteral("settings")).toObject();
    // Only an explicit false counts as "not available"; a reply that lacks the field is read as a
    // normal settings reply.
    if (map.value(QStringLiteral("email_available")) == QJsonValue(false)) {
      // An empty sendWeekly_ hides the whole form in emailSettings(), leaving only the note.
      self->sendWeekly_.reset();
      self->emailNote_ = QStringLiteral("Email is not set up on the server, so the summary cannot be sent yet.");
    } else {
      // Anything but a JSON true counts as off, a missing value included. sendWeekly_ is then set
      // in either case, and that makes the form appear.
      self->sendWeekly_ = settings.value(QStringLiteral("weekly_email")) == QJsonValue(true);
    }
    self->recipientText_ = settings.value(QStringLiteral("recipient")).toString();
    const QString day = settings.value(QStringLiteral("schedule_day")).toString().toLower();
    // Just the three days the form offers are taken over, in lower case to match its values:
    // "Friday" becomes "friday". Any other answer leaves the day as it was.
    if (day == QLatin1String("monday") || day == QLatin1String("friday") || day == QLatin1String("sunday"))
      self->scheduleDay_ = day;
  } catch (const ApiException& e) {
    if (!self) co_return;
    // A 404 means the server does not have this function, so it gets its own sentence; other API
    // errors show their own message.
    self->emailNote_ = e.status() == 404
                           ? QStringLiteral("Sending the summary by email is not available on this server yet.")
                           : e.message();
  } catch (...) {
    if (!self) co_return;
    self->emailNote_ = QStringLiteral("Could not read the email setting just now.");
  }
  self->rebuild();
}

// emailBusy_ is set and drawn before the request, which takes the handlers off both email buttons.
// It is cleared after success and failure alike, as both paths meet below the catch; a path that
// skipped that would leave the buttons dead.
QCoro::Task<> ReportsPage::_saveEmail() {
  QPointer<ReportsPage> self(this);
  emailBusy_ = true;
  rebuild();
  try {
    // A named value: g++ 12 destroys a braced temporary in a coroutine's co_await twice.
    ReportSettings settings;
    settings.weeklyEmail = sendWeekly_.value_or(false);
    // Taken from recipientText_, not from the input field: the field is replaced by each rebuild,
    // the one just above included.
    settings.recipient = recipientText_.trimmed();
    settings.scheduleDay = scheduleDay_;
    // The values were collected before the wait, so edits made while the request runs are not part
    // of this save. After it, members are reached through self only.
    co_await in_.repository->saveReportSettings(std::move(settings));
    if (!self) co_return;
    self->emailNote_ = QStringLiteral("Saved.");
  } catch (...) {
    if (!self) co_return;
    self->emailNote_ = failureWords(std::current_exception(), QStringLiteral("Could not save just now."));
  }
  self->emailBusy_ = false;
  self->rebuild();
}

// Shares emailBusy_ with _saveEmail(), so neither can be started from its button while the other
// runs. The request carries no settings, so changes not yet saved are not passed along with it.
QCoro::Task<> ReportsPage::_sendNow() {
  QPointer<ReportsPage> self(this);
  emailBusy_ = true;
  rebuild();
  try {
    const QJsonValue reply = co_await in_.repository->sendReportNow();
    if (!self) co_return;
    const QJsonValue to = reply.toObject().value(QStringLiteral("to"));
    // The address is optional in the reply: when it is missing or not a string, the note just says
    // "Sent."
    const QString address = to.isString() ? to.toString() : QString();
    self->emailNote_ = address.isEmpty() ? QStringLiteral("Sent.") : QStringLiteral("Sent to ") + address + '.';
  } catch (...) {
    if (!self) co_return;
    self->emailNote_ = failureWords(std::current_exception(), QStringLiteral("Could not send just now."));
  }
  self->emailBusy_ = false;
  self->rebuild();
}

// Puts the current time into the file name, as in "Report <time>.txt", and writes the text as
// UTF-8. On failure it sets the note and rebuilds itself, so callers just stop when they get no
// path.
std::optional<QString> ReportsPage::_file(const QString& prefix, const QString& extension, const QString& text) {
  const std::optional<QString> path =
      saveInDocuments(prefix + ' ' + fileStamp(QDateTime::currentDateTime()) + '.' + extension, text.toUtf8());
  if (!path) {
    note_ = QStringLiteral("Could not save the file.");
    rebuild();
  }
  return path;
}

// Nothing is awaited in here, so it runs through in one go and can use members without a guard
// pointer.
QCoro::Task<> ReportsPage::saveWeekFile() {
  if (!week_) co_return;
  // A camera that has counts but is not in the list appears under its serial, so its line is not
  // lost.
  const QString text = _weekText(*week_, [this](const QString& serial) {
    for (const Camera& c : in_.cameras)
      if (c.serial() == serial) return c.name();
    return serial;
  });
  const auto path = _file(QStringLiteral("Weekly summary"), QStringLiteral("txt"), text);
  if (!path) co_return;
  showInFolder(*path);
  // Uses the email note because note_ is drawn only on the written tab, while this file is saved
  // from the weekly one.
  emailNote_ = QStringLiteral("Saved in Documents › Tarnwick Vaviviz.");
  rebuild();
}

QCoro::Task<> ReportsPage::_saveText(int i) {
  const auto& turns = in_.chat->turns();
  // The index was fixed when the button was built, and the turns may have been cleared since, so
  // it is checked again here and in _print().
  if (i < 0 || i >= turns.size()) co_return;
  QString answer = turns[i].text;
  // Line ends are first brought down to a bare newline and then all widened. Without the first
  // step a text that already had "\r\n" would come out as "\r\r\n".
  answer.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace('\n', QStringLiteral("\r\n"));
  const QString text = _titleOf(i) + QStringLiteral("\r\n\r\n") + answer + QStringLiteral("\r\n");
  const auto path = _file(QStringLiteral("Report"), QStringLiteral("txt"), text);
  if (!path) co_return;
  showInFolder(*path);
  note_ = QStringLiteral("Saved in Documents › Tarnwick Vaviviz.");
  rebuild();
}

// Saves the report as an HTML file and hands that to the desktop, leaving the printing to the
// browser. The file stays in Documents, so the report can still be opened when no program takes
// it.
QCoro::Task<> ReportsPage::_print(int i) {
  const auto& turns = in_.chat->turns();
  if (i < 0 || i >= turns.size()) co_return;
  const QString html = reportHtml(turns[i].evidence, QDateTime::currentDateTime(), turns[i].text, _titleOf(i));
  const auto path = _file(QStringLiteral("Report"), QStringLiteral("html"), html);
  if (!path) co_return;
  // Told as opened at once; when no program took it, the note says where it is instead.
  QPointer<ReportsPage> self(this);
  // Set before the open call: if the failure handler runs straight away, its note must not be
  // overwritten by this one. The rebuild at the end shows whichever note stands by then.
  note_ = QStringLiteral("Opened in your browser: print it there (Ctrl+P), or print to PDF.");
  openWithDesktop(*path, this, [self] {
    if (!self) return;
    self->note_ = QStringLiteral("Saved in Documents › Tarnwick Vaviviz. Open it to print.");
    self->rebuild();
  });
  rebuild();
}

// Throws the current view away and builds a new one from the members, so a member changed without
// a call to this is not seen. What has to survive is carried over by hand: the scroll position,
// the follow-up field and its focus. What the user typed as recipient survives in recipientText_.
void ReportsPage::rebuild() {
  // The same view keeps the reader's place; the other view starts at its top.
  const int keep = builtWeekTab_ == weekTab_ ? ui::bodyScroll(slot_->content()) : 0;
  builtWeekTab_ = weekTab_;
  // Noted before the field is moved, because changing the parent hides a widget and takes its
  // focus.
  followUp_->setProperty("hadFocus", followUp_->hasFocus());
  // In the written view the field sits inside the slot's content. It must be back under the page
  // before that content is replaced, or it would be deleted along with it.
  followUp_->setParent(this);
  followUp_->hide();
  // Both point into the view about to be replaced. emailSettings() and _written() set them again
  // if the new view has them; otherwise they stay null.
  recipient_ = nullptr;
  list_ = nullptr;
  QPointer<ReportsPage> self(this);
  QList<QWidget*> filters;
  filters << new ui::Choices<bool>(weekTab_,
                                   {{QStringLiteral("edit_note"), QStringLiteral("Write a report"), false},
                                    {QStringLiteral("date_range"), QStringLiteral("Weekly summary"), true}},
                                   [self](const bool& weekly) {
                                     if (self) self->pickView(weekly);
                                   });
  QList<QWidget*> actions;
  if (!weekTab_) {
    std::vector<ui::PickButton<QString>::Entry> whens;
    for (const auto& [detail, label, value] : whenEntries(QDate::currentDate()))
      whens.push_back({detail, label, value});
    filters << new ui::PickButton<QString>(
        QStringLiteral("When"), when_, whens,
        [self](const QString& v) {
          if (self) self->setWhen(v);
        },
        QStringLiteral("schedule"), 220);
    // The first entry stands for all cameras: its value is empty, the same as an unset serial_,
    // and its detail shows how many there are.
    std::vector<ui::PickButton<std::optional<QString>>::Entry> cams{
        {QString::number(in_.cameras.size()), QStringLiteral("All cameras"), std::nullopt}};
    for (const Camera& c : in_.cameras) cams.push_back({QString(), c.name(), c.serial()});
    filters << new ui::PickButton<std::optional<QString>>(
        QStringLiteral("Camera"), serial_, cams,
        [self](const std::optional<QString>& v) {
          if (self) self->setSerial(v);
        },
        QStringLiteral("videocam"), 280);
    std::vector<ui::PickButton<QString>::Entry> fors;
    for (const Audience& a : audiences()) fors.push_back({QString(), a.label, a.key});
    filters << new ui::PickButton<QString>(
        QStringLiteral("For"), audience_, fors,
        [self](const QString& v) {
          if (self) self->setAudience(v);
        },
        QStringLiteral("person"), 220);
    // While the chat is busy the button changes its words and gets an empty handler, so a second
    // report cannot be started from it.
    const bool busy = in_.chat->busy();
    filters << new ui::BarButton({QStringLiteral("auto_awesome"),
                                  QStringLiteral("Nerin writes the report from what the cameras detected. Uses one credit"),
                                  busy ? QStringLiteral("Writing…") : QStringLiteral("Write the report"), false, {},
                                  busy ? std::function<void()>() : [self] {
                                    if (self) self->_write();
                                  },
                                  true});
    if (note_) {
      auto* note = new ui::TextLine(*note_, ui::T::label(ui::pal::textSecondary));
      note->setObjectName(QStringLiteral("note"));
      actions << note;
    }
    if (const auto& credits = in_.chat->credits())
      actions << new ui::TextLine(*credits, ui::T::label(ui::pal::textSecondary));
    if (!in_.chat->turns().isEmpty())
      actions << new ui::BarButton({QStringLiteral("cleaning_services"),
                                    QStringLiteral("Remove the reports shown here (saved files stay)"),
                                    QStringLiteral("Clear"),
                                    false,
                                    {},
                                    [self] {
                                      if (self) self->in_.chat->clear();
                                    }});
  }
  slot_->set(new ui::VavivizPage(
      QStringLiteral("description"), QStringLiteral("Reports"),
      weekTab_ ? QStringLiteral("The last seven days in numbers, to save or to have emailed every week.")
               : QStringLiteral("A written account of what the cameras detected, to save, print or send on."),
      actions, filters, weekTab_ ? _weekView() : _written()));
  // The position can be put back only now, when the new content is in the slot. It is 0 after a
  // change of tab.
  ui::restoreBodyScroll(slot_->content(), keep);
  // Focus returns only if the field is on screen: the weekly tab and the empty written tab leave
  // it hidden.
  if (followUp_->property("hadFocus").toBool() && followUp_->isVisible()) followUp_->setFocus();
}

// Gives either a hint, when the chat has no turns, or the list of reports with the follow-up field
// below it. In the first case that field is not placed and stays hidden as rebuild() left it.
QWidget* ReportsPage::_written() {
  QPointer<ReportsPage> self(this);
  const auto& turns = in_.chat->turns();
  if (turns.isEmpty()) {
    auto* box = new QWidget;
    box->setMaximumWidth(480);
    auto* column = new QVBoxLayout(box);
    column->addWidget(new ui::IconView(QStringLiteral("description"), ui::pal::textDim, 34, box), 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(new ui::TextLine(QStringLiteral("No report written yet"), ui::T::title(), box, Qt::AlignHCenter));
    column->addSpacing(8);
    auto* words = new ui::TextBlock(
        QStringLiteral(
            "Choose when, which camera and who it is for above, then press \"Write the report\". Nerin gathers "
            "what the cameras actually detected and writes a summary, a timeline and what needs attention."),
        ui::T::body(ui::pal::textSecondary), box, false, Qt::AlignHCenter);
    words->fixWidth(456);
    column->addWidget(words);
    return ui::centred(box);
  }
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 12, 24, 12);
  column->setSpacing(12);
  for (int i = 0; i < turns.size(); ++i) {
    const NerinTurn& turn = turns[i];
    // Questions get no card of their own; they reappear as the title of the answer after them,
    // through _titleOf(). The index i still counts them, since it is the position in the chat's
    // turns.
    if (turn.isQuestion) continue;
    auto* card = new ReportCard(content);
    // _onChat() searches for this name to find the newest report; renamed here alone, the glide
    // would run to the end of the list instead.
    card->setObjectName(QStringLiteral("report"));
    card->setMaximumWidth(900);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(20, 16, 20, 20);
    inner->setSpacing(0);
    auto* top = new QHBoxLayout;
    top->addWidget(new ui::Wordmark(13, QString(), card));
    top->addStretch(1);
    // A failed answer is shown, but has no report worth printing or saving, so it gets no buttons.
    if (!turn.isError) {
      top->addWidget(
          new ui::BarButton({QStringLiteral("print"),
                             QStringLiteral("Open this report as a page in your browser, to print or print to PDF"),
                             QStringLiteral("Print or PDF"),
                             false,
                             {},
                             [self, i] {
                               if (self) spawn(self->_print(i));
                             }},
                            card));
      top->addWidget(new ui::BarButton({QStringLiteral("save_alt"),
                                        QStringLiteral("Save this report as a text file"),
                                        QStringLiteral("Save as text"),
                                        false,
                                        {},
                                        [self, i] {
                                          if (self) spawn(self->_saveText(i));
                                        }},
                                       card));
    }
    inner->addLayout(top);
    inner->addSpacing(12);
    auto* rule = new QWidget(card);
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(ui::pal::rule.name(QColor::HexArgb)));
    inner->addWidget(rule);
    inner->addSpacing(16);
    auto* title = new ui::TextLine(
        _titleOf(i).toUpper(), ui::T::label(ui::pal::accentLight).withWeight(600).withSize(10.5).withLetterSpacing(1.1),
        card);
    title->setObjectName(QStringLiteral("reportTitle"));
    inner->addWidget(title);
    inner->addSpacing(8);
    inner->addWidget(new NerinTurnView(
        turn,
        [self](const NerinEvidence& e) {
          // Evidence without a picture has nothing to open, so a click on it does nothing.
          if (!self || e.picture.isEmpty()) return;
          showEvidence(self, e, {e.camera, e.label}, self->in_.showNamed);
        },
        {}, card));
    column->addWidget(card, 0, Qt::AlignHCenter);
    // The smaller of the two is 600, so a card is between 600 and 900 wide.
    card->setMinimumWidth(qMin(900, 600));
  }
  if (in_.chat->busy())
    column->addLayout(workingRow(QStringLiteral("Nerin is going through the detections and writing…"), true, content));
  column->addStretch(1);
  list_ = ui::scrolling(content);
  // The mark lets rebuild() read this area's scroll position and give it to the next one.
  ui::markBodyScroll(list_);

  auto* body = new QWidget;
  auto* outer = new QVBoxLayout(body);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(list_, 1);
  auto* box = new QWidget(body);
  box->setMaximumWidth(900);
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  followUp_->setParent(box);
  // Needed because rebuild() hid the field, and a widget hidden by an explicit call does not
  // appear with its new parent.
  followUp_->show();
  line->addWidget(followUp_, 1);
  line->addWidget(askButton(
      QStringLiteral("Ask Nerin (Enter). Uses one credit"), in_.chat->busy(),
      [self] {
        if (self) self->_ask();
      },
      box));
  auto* pad = new QHBoxLayout;
  pad->setContentsMargins(24, 0, 24, 16);
  pad->addWidget(box);
  outer->addLayout(pad);
  return body;
}

// Checks the error first, then whether a week has been read. A refresh that fails therefore shows
// its error in place of older numbers, although week_ still holds them, until the next load clears
// the error.
QWidget* ReportsPage::_weekView() {
  QPointer<ReportsPage> self(this);
  if (weekError_) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addWidget(
        new ui::TextBlock(*weekError_, ui::T::body(ui::pal::textSecondary), box, false, Qt::AlignHCenter));
    column->addSpacing(12);
    auto* again = ui::tapRow(
        new ui::TextLine(QStringLiteral("Try again"), ui::T::body(ui::pal::accentLight)),
        [self] {
          if (self) spawn(self->_loadWeek());
        },
        box);
    column->addWidget(again, 0, Qt::AlignHCenter);
    return ui::centred(box);
  }
  if (!week_) return ui::centred(new ui::TextLine(QStringLiteral("Reading…"), ui::T::body(ui::pal::textDim)));
  const Activity& a = *week_;
  // Used only while the view is built and stored in no handler, so it can capture the page
  // directly.
  auto name = [this](const QString& serial) {
    for (const Camera& c : in_.cameras)
      if (c.serial() == serial) return c.name();
    return serial;
  };
  auto* left = new QWidget;
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(12);
  leftColumn->addWidget(new ui::StatRow({
      new ui::StatTile(QStringLiteral("Alerts"), QString::number(a.shown()), QStringLiteral("last 7 days")),
      new ui::StatTile(QStringLiteral("Detections"), QString::number(a.detections())),
      new ui::StatTile(QStringLiteral("Vehicles"), QString::number(a.countOf({QStringLiteral("vehicle")}))),
      new ui::StatTile(QStringLiteral("Sound alerts"), QString::number(a.countOf(soundLabelSet()))),
      new ui::StatTile(QStringLiteral("Hidden as nothing"), QString::number(a.suppressed())),
  }));
  QStringList subtitle;
  if (const auto busiest = busiestHour(a.byHour())) subtitle << QStringLiteral("Busiest hour ") + hourWords(*busiest);
  if (const auto quiet = a.quietHour()) subtitle << QStringLiteral("quietest ") + hourWords(*quiet);
  QWidget* days;
  if (a.byDay().isEmpty()) {
    days = new ui::TextLine(QStringLiteral("The server sent no daily counts."), ui::T::body(ui::pal::textDim));
  } else {
    std::vector<int> counts;
    // A copy, which the two functions below hold by value. They are called later by the chart,
    // when a refresh may already have replaced week_ and with it the list that a refers to.
    const QList<ActivityCount> pairs = a.byDay();
    for (const ActivityCount& p : pairs) counts.push_back(int(p.count));
    days = new ui::ColumnBars(
        counts, [pairs](int i) { return pairs[i].key + QStringLiteral(": %1 alerts").arg(pairs[i].count); },
        [pairs](int i) -> std::optional<QString> { return dayWords(pairs[i].key); }, std::nullopt, 120);
  }
  leftColumn->addWidget(
      new ui::Section(QStringLiteral("Day by day"), subtitle.join(QStringLiteral(" · ")), nullptr, days, false));
  QWidget* cams;
  if (a.byCamera().isEmpty()) {
    cams = new ui::TextLine(QStringLiteral("No camera raised an alert this week."), ui::T::body(ui::pal::textDim));
  } else {
    std::vector<ui::RankBars::Row> rows;
    for (const ActivityCount& p : a.byCamera()) {
      // The chart stops after 12 cameras, in the order the counts come; the saved text file lists
      // them all.
      if (rows.size() >= 12) break;
      rows.push_back({int(p.count), p.key, name(p.key), {}, std::nullopt});
    }
    cams = new ui::RankBars(rows);
  }
  leftColumn->addWidget(new ui::Section(QStringLiteral("By camera"), QString(), nullptr, cams, false));

  auto* right = new QWidget;
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(12);
  auto* saveRow = new QWidget;
  auto* saveLine = new QHBoxLayout(saveRow);
  saveLine->setContentsMargins(0, 0, 0, 0);
  saveLine->addWidget(new ui::BarButton({QStringLiteral("save_alt"),
                                         QStringLiteral("Save the weekly summary as a text file"),
                                         QStringLiteral("Save as a file"),
                                         false,
                                         {},
                                         [self] {
                                           if (self) spawn(self->saveWeekFile());
                                         },
                                         true}));
  saveLine->addWidget(new ui::BarButton(
      {QStringLiteral("refresh"), QStringLiteral("Read the week again"), QStringLiteral("Refresh"), false, {}, [self] {
         if (self) spawn(self->_loadWeek());
       }}));
  saveLine->addStretch(1);
  rightColumn->addWidget(new ui::Section(QStringLiteral("Save this summary"),
                                         QStringLiteral("A text file with these numbers."), nullptr, saveRow, false));
  rightColumn->addWidget(
      new ui::Section(QStringLiteral("Email it every week"),
                      QStringLiteral("The same summary, sent by the server whether or not this station is running."),
                      nullptr, emailSettings(), false));
  rightColumn->addStretch(1);

  auto* content = new QWidget;
  auto* outer = new QHBoxLayout(content);
  outer->setContentsMargins(24, 20, 24, 24);
  // The two blocks were built without a parent, and WeekBlocks takes them over here.
  auto* blocks = new WeekBlocks(left, right, content);
  blocks->setMaximumWidth(1300);
  outer->addWidget(blocks);
  // list_ is not set for this area, so chat changes do not scroll the weekly view.
  QWidget* area = ui::scrolling(content);
  ui::markBodyScroll(area);
  return area;
}

// Draws one of three states: the form once sendWeekly_ is known, a note when there is one, and the
// "Reading…" line when there is neither. The form and a note can show together, as after a save.
QWidget* ReportsPage::emailSettings() {
  QPointer<ReportsPage> self(this);
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (sendWeekly_) {
    auto* row = new QWidget(box);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new ui::TextLine(QStringLiteral("Send the weekly summary by email"), ui::T::body(), row), 1);
    line->addWidget(new Switch(*sendWeekly_, row));
    // The whole row, words and switch, is the click target. toggleWeekly() rebuilds the view, and
    // the new Switch is drawn in its new state.
    auto* toggle = ui::tapRow(
        row,
        [self] {
          if (self) self->toggleWeekly();
        },
        box);
    toggle->setObjectName(QStringLiteral("weeklySwitch"));
    column->addWidget(toggle);
    column->addSpacing(8);
    column->addWidget(new ui::TextLine(QStringLiteral("SEND TO"), ui::T::eyebrow(), box));
    column->addSpacing(4);
    // This field is made anew on each build, unlike followUp_. Its text lives in recipientText_,
    // which fills it here and follows each edit below, so choosing another day does not lose a
    // half-typed address.
    recipient_ = ui::lineEditor(QStringLiteral("The account’s own address when left empty"), 320, box);
    recipient_->setFixedHeight(34);
    recipient_->setText(recipientText_);
    connect(recipient_, &QLineEdit::textChanged, this, [this](const QString& t) { recipientText_ = t; });
    column->addWidget(recipient_);
    column->addSpacing(12);
    column->addWidget(new ui::TextLine(QStringLiteral("ON"), ui::T::eyebrow(), box));
    column->addSpacing(4);
    column->addWidget(new ui::Choices<QString>(
                          scheduleDay_,
                          {{QString(), QStringLiteral("Monday"), QStringLiteral("monday")},
                           {QString(), QStringLiteral("Friday"), QStringLiteral("friday")},
                           {QString(), QStringLiteral("Sunday"), QStringLiteral("sunday")}},
                          [self](const QString& d) {
                            if (self) self->setScheduleDay(d);
                          },
                          box),
                      0, Qt::AlignLeft);
    column->addSpacing(12);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Both buttons are drawn without a handler while emailBusy_ is set, which keeps a save and a
    // test send from overlapping.
    buttons->addWidget(new ui::BarButton({QStringLiteral("check"), QStringLiteral("Save the email setting"),
                                          QStringLiteral("Save"), false, {},
                                          emailBusy_ ? std::function<void()>() : [self] {
                                            if (self) spawn(self->_saveEmail());
                                          },
                                          true},
                                         box));
    buttons->addWidget(new ui::BarButton({QStringLiteral("send"), QStringLiteral("Email this week’s summary now, as a test"),
                                          QStringLiteral("Send one now"), false, {},
                                          emailBusy_ ? std::function<void()>() : [self] {
                                            if (self) spawn(self->_sendNow());
                                          }},
                                         box));
    buttons->addStretch(1);
    column->addLayout(buttons);
  }
  if (emailNote_) {
    column->addSpacing(8);
    auto* note = new ui::TextBlock(*emailNote_, ui::T::label(ui::pal::textSecondary), box);
    note->setObjectName(QStringLiteral("emailNote"));
    column->addWidget(note);
  }
  // Neither a setting nor a note means that the answer is still awaited; every way _loadWeek() can
  // end with the page open sets one of the two.
  if (!sendWeekly_ && !emailNote_)
    column->addWidget(new ui::TextLine(QStringLiteral("Reading the setting…"), ui::T::body(ui::pal::textDim), box));
  return box;
}
