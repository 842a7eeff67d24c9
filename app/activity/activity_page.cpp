/*
 * Draws a page of alert counts for a chosen range and camera, and turns those counts into
 * sentences, tiles and charts. A load asks for the range and then for twice the range; the
 * difference between the two answers is the equal span before. Methods first write their result
 * into the members, then rebuild() makes a new widget tree from them and hands it to the slot. A
 * load counter lets only the newest load write its answer. The button and row callbacks hold a
 * guarded pointer, so a late click on a page that is gone does nothing.
 */
#include "app/activity/activity_page.h"

#include <QDate>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "app/alerts/alerts_ui.h"
#include "app/api/api_exception.h"
#include "app/platform/folders.h"
#include "app/platform/guard.h"
#include "app/platform/saved_file.h"
#include "app/ui/bar_button.h"
#include "app/ui/charts.h"
#include "app/ui/choices.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/one_decimal.h"
#include "app/ui/page_boxes.h"
#include "app/ui/palette.h"
#include "app/ui/slot.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/vaviviz_page.h"
#include "app/ui/date_names.h"

namespace {

// The label keys that count as something recognised; others, such as "motion", do not. The
// sentence and the "Detections" tile both use this set, so they agree on what a detection is.
QSet<QString> detectionLabels() {
  return {"person", "human", "humanoid", "unknown_person", "vehicle", "package", "face", "animal", "pet", "weapon"};
}

// Only adds an "s", so it suits words with a regular plural: 1 gives "1 alert", 0 gives "0
// alerts".
QString plural(qint64 n, const QString& word) { return QString::number(n) + ' ' + word + (n == 1 ? "" : "s"); }

QString spanWords(int days) {
  return days == 1 ? QStringLiteral("the last day") : QStringLiteral("the last %1 days").arg(days);
}

// The four sections: one column under 820 of width; from 820 two columns of equal width, by hour
// above day by day on the left, by kind above by camera on the right.
class SectionGrid : public QWidget {
 public:
  // The order of the arguments is the order of reading in one column, and arrange() picks the
  // sections by that index. Two columns are only a start, as the width is not known yet; the first
  // resize event settles it.
  SectionGrid(QWidget* hours, QWidget* kinds, QWidget* days, QWidget* cameras, QWidget* parent)
      : QWidget(parent), parts_{hours, kinds, days, cameras} {
    for (QWidget* w : parts_) w->setParent(this);
    arrange(true);
  }
  bool two() const { return two_; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    arrange(width() >= 820);
  }

 private:
  // Does nothing when the wanted form already stands, so a resize that does not cross the limit
  // costs no new layout. The check for a layout lets the first call through whatever two_ holds.
  void arrange(bool two) {
    if (two == two_ && layout()) return;
    two_ = two;
    // A widget accepts a new layout only after the old one is gone. The sections survive this,
    // since they are children of the grid and not of the layout.
    delete layout();
    if (two) {
      auto* row = new QHBoxLayout(this);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(12);
      for (int side = 0; side < 2; ++side) {
        auto* column = new QVBoxLayout;
        column->setSpacing(12);
        // The left side takes indices 0 and 2, the right side 1 and 3. The stretch below takes up
        // spare height, so the shorter side keeps its sections at the top.
        column->addWidget(parts_[side == 0 ? 0 : 1]);
        column->addWidget(parts_[side == 0 ? 2 : 3]);
        column->addStretch(1);
        row->addLayout(column, 1);
      }
    } else {
      auto* column = new QVBoxLayout(this);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(12);
      for (QWidget* w : parts_) column->addWidget(w);
    }
  }
  // Hours, kinds, days, cameras; arrange() relies on these positions.
  std::array<QWidget*, 4> parts_;
  bool two_ = false;
};

}  // namespace

QString hourWords(int hour) { return ui::_two(hour) + QStringLiteral(":00"); }

QString dayWords(const QString& text) {
  const QDate date = QDate::fromString(text, Qt::ISODate);
  if (!date.isValid()) return text;
  // QDate numbers the weekdays from 1 for Monday to 7 for Sunday. The day of the month has no
  // leading zero, so "2026-03-01" gives "Sun 1".
  return ui::shortWeekday(date.dayOfWeek()) + QLatin1Char(' ') + QString::number(date.day());
}

std::optional<QString> changeWords(qint64 count, std::optional<qint64> before, int days) {
  // Besides avoiding a division by zero, this covers a negative count, which can arise because
  // _load() gets it by subtracting one answer from another.
  if (!before || *before < 1) return std::nullopt;
  const QString span = days == 1 ? QStringLiteral("the day before") : QStringLiteral("the %1 days before").arg(days);
  const double change = double(count - *before) * 100.0 / double(*before);
  // Rounded to whole per cent, for example 1 against 3 is -66.7, so "67% fewer". The sign is
  // carried by the word, which is why the number is printed without it.
  const long long d = std::llround(change);
  // Tests the rounded value, so 1001 against 1000, a change of 0.1%, also reads as the same.
  if (d == 0) return QStringLiteral("the same as ") + span;
  return QStringLiteral("%1% %2 than ").arg(std::llabs(d)).arg(d < 0 ? "fewer" : "more") + span;
}

std::optional<int> busiestHour(const std::array<qint64, 24>& byHour) {
  int best = 0;
  // The strict comparison keeps the earlier hour on a tie: 5 alerts at both 2 and 18 gives 2.
  for (int h = 1; h < 24; ++h)
    if (byHour[size_t(h)] > byHour[size_t(best)]) best = h;
  // With all hours at zero, best is still 0 and would wrongly name midnight as the busiest.
  if (byHour[size_t(best)] < 1) return std::nullopt;
  return best;
}

// Builds one sentence with the total and the change, then a second from whichever facts exist;
// with none of them the second is left out. The first matching label and the first camera are
// taken as the largest, so byLabel() and byCamera() have to come with the highest count first.
QString activitySentence(const Activity& a, std::optional<qint64> before,
                         const std::function<QString(const QString&)>& nameOf) {
  QString sentence = plural(a.shown(), "alert") + QStringLiteral(" in ") + spanWords(a.days());
  if (const auto change = changeWords(a.shown(), before, a.days())) sentence += QStringLiteral(", ") + *change;
  sentence += '.';
  QStringList phrases;
  const QSet<QString> detections = detectionLabels();
  // Passes over labels that are not detections even when they count more: with motion at 40 and
  // person at 30 it says "most often a person (30)".
  for (const ActivityCount& pair : a.byLabel())
    if (detections.contains(pair.key)) {
      phrases << QStringLiteral("most often a %1 (%2)").arg(kindWords(pair.key).toLower()).arg(pair.count);
      break;
    }
  if (!a.byCamera().isEmpty()) phrases << QStringLiteral("mostly from ") + nameOf(a.byCamera().first().key);
  if (const auto hour = busiestHour(a.byHour())) phrases << QStringLiteral("busiest around ") + hourWords(*hour);
  if (!phrases.isEmpty()) {
    QString joined = phrases.join(QStringLiteral(", "));
    // Which phrase comes first depends on the data, so the capital is set after joining. The text
    // cannot be empty here, as there is at least one phrase.
    joined[0] = joined[0].toUpper();
    sentence += ' ' + joined + '.';
  }
  return sentence;
}

QString averageWords(qint64 shown, int days) {
  // Zero days counts as one, so 5 alerts over 0 days give 5.0 instead of a division by zero.
  const double x = double(shown) / double(qMax(1, days));
  return x >= 10 ? ui::wholeNumber(x) : ui::oneDecimal(x);
}

bool dayAxisLabelled(int index, int count) {
  if (count <= 10) return true;
  // Integer form of rounding count / 8 up, which keeps the labels to eight or fewer: 30 columns
  // give 37 / 8 = 4, so columns 0, 4 and so on to 28 are labelled.
  const int step = (count + 7) / 8;
  return index % step == 0;
}

ActivityPage::ActivityPage(Load load, QList<Camera> cameras, std::function<void(const QString&)> showNamed,
                           QWidget* parent)
    : QWidget(parent), load_(std::move(load)), cameras_(std::move(cameras)), showNamed_(std::move(showNamed)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  slot_ = new ui::Slot(this);
  column->addWidget(slot_);
  // The coroutine runs up to its first wait inside this call and rebuilds the page on the way, so
  // slot_ has to be set before this line.
  spawn(_load());
}

// A serial that is not in the list comes back unchanged, so alerts of a camera no longer listed
// still show under their serial.
QString ActivityPage::_name(const QString& key) const {
  for (const Camera& c : cameras_)
    if (c.serial() == key) return c.name();
  return key;
}

// False whenever no grid is shown: on an error, before the first answer and when there are no
// alerts. The cast relies on the object name "sections" being given to a SectionGrid only, since
// that class has no Q_OBJECT of its own to search by.
bool ActivityPage::twoColumns() const {
  auto* grid = findChild<QWidget*>(QStringLiteral("sections"));
  return grid && static_cast<SectionGrid*>(grid)->two();
}

// Loads again even when the value is unchanged. The old numbers stay in activity_, and on the
// page, until the new answer comes.
void ActivityPage::setDays(int days) {
  days_ = days;
  spawn(_load());
}

void ActivityPage::setSerial(const std::optional<QString>& serial) {
  serial_ = serial;
  spawn(_load());
}

// Shows the first answer as soon as it arrives and asks for the doubled range only after that, so
// the numbers do not wait for the comparison. A newer load does not cancel an older one; the older
// one finds out after each wait that its number is no longer the latest and stops without touching
// the page.
QCoro::Task<> ActivityPage::_load() {
  QPointer<ActivityPage> self(this);
  const int load = ++loads_;
  loading_ = true;
  error_.reset();
  note_.reset();
  rebuild();
  // Copies, because the members can change during a wait and both requests must concern the same
  // range and camera.
  const int days = days_;
  const std::optional<QString> serial = serial_;
  // The page pointer is tested first, since loads_ can be read only while the page exists. It has
  // to be asked again after each wait.
  auto current = [&] { return self && self->loads_ == load; };
  try {
    Activity first = co_await load_(days, serial);
    if (!current()) co_return;
    activity_ = first;
    // The former comparison belongs to other numbers and must not stand beside the new ones.
    before_.reset();
    rebuild();
    // A try block of its own, as a failure of the second request would otherwise reach the outer
    // handler and discard the numbers already shown.
    try {
      const Activity doubled = co_await load_(2 * days, serial);
      // 77 alerts in 14 days less 42 in the last 7 leave 35 for the 7 days before.
      if (current()) before_ = doubled.shown() - first.shown();
    } catch (...) {
      // No comparison then.
    }
  } catch (...) {
    // The failure of an outdated load stays silent, so it cannot replace the numbers of a newer
    // one.
    if (!current()) co_return;
    activity_.reset();
    try {
      // Throws the same exception again to sort it by type, so that the steps above serve both
      // kinds.
      throw;
    } catch (const ApiException& e) {
      error_ = e.message();
    } catch (...) {
      error_ = QStringLiteral("Could not read the activity just now.");
    }
  }
  // Also catches a load that became outdated during the second request; going on would clear
  // loading_ while the newer load still runs.
  if (!current()) co_return;
  loading_ = false;
  rebuild();
}

QString ActivityPage::csvName(const QDateTime& now) const {
  QString name = QStringLiteral("Activity");
  if (serial_) {
    // Characters a file name cannot hold, and control characters, become blanks.
    QString camera = _name(*serial_);
    // Each such character becomes one blank and existing blanks stay, so "Back: yard?" gives "Back
    // yard ".
    for (QChar& ch : camera)
      if (QStringLiteral("\\/:*?\"<>|").contains(ch) || ch.category() == QChar::Other_Control) ch = ' ';
    name += ' ' + camera;
  }
  // Takes the range of the numbers being saved, which differs from days_ while a newly chosen
  // range is still loading.
  const int days = activity_ ? activity_->days() : days_;
  name += days == 1 ? QStringLiteral(" last day") : QStringLiteral(" last %1 days").arg(days);
  return name + ' ' + fileStamp(now) + QStringLiteral(".csv");
}

// Does nothing without numbers. The outcome goes into note_, which stays on the page until the
// next load clears it.
QCoro::Task<> ActivityPage::_saveCsv() {
  if (!activity_) co_return;
  QPointer<ActivityPage> self(this);
  const QString csv = activity_->toCsv([this](const QString& key) { return _name(key); });
  const std::optional<QString> path = saveInDocuments(csvName(QDateTime::currentDateTime()), csv.toUtf8());
  if (!self) co_return;
  if (!path) {
    note_ = QStringLiteral("Could not save the file.");
  } else {
    note_ = QStringLiteral("Saved in Documents › Tarnwick Vaviviz.");
    showInFolder(*path);
  }
  rebuild();
}

// Makes all widgets anew from the members, so any change to them shows only after a call to this.
void ActivityPage::rebuild() {
  // Has to be read before the slot gets its new content; it is put back at the end, so that a
  // refresh or a save does not throw the reader to the top.
  const int keep = ui::bodyScroll(slot_->content());
  QPointer<ActivityPage> self(this);
  QList<QWidget*> actions;
  if (note_) {
    auto* note = new ui::TextLine(*note_, ui::T::label(ui::pal::textSecondary));
    note->setObjectName(QStringLiteral("note"));
    note->setContentsMargins(0, 0, 12, 0);
    actions << note;
  }
  // An empty function leaves the button without an action, which is the case as long as there are
  // no numbers to save.
  auto* save = new ui::BarButton({QStringLiteral("download"),
                                  QStringLiteral("Save these numbers as a file a spreadsheet opens"),
                                  QStringLiteral("Save as spreadsheet"),
                                  false,
                                  {},
                                  activity_ ? std::function<void()>([self] {
                                    if (self) spawn(self->_saveCsv());
                                  })
                                            : std::function<void()>()});
  actions << save;
  // Has no action during a load, so repeated clicks do not pile up requests.
  actions << new ui::BarButton({QStringLiteral("refresh"),
                                QStringLiteral("Read the numbers again"),
                                QStringLiteral("Refresh"),
                                false,
                                {},
                                loading_ ? std::function<void()>() : [self] {
                                  if (self) spawn(self->_load());
                                }});

  QList<QWidget*> filters;
  filters << new ui::Choices<int>(days_,
                                  {{QString(), QStringLiteral("Last day"), 1},
                                   {QString(), QStringLiteral("Last 7 days"), 7},
                                   {QString(), QStringLiteral("Last 30 days"), 30}},
                                  [self](const int& d) {
                                    if (self) self->setDays(d);
                                  });
  // The first entry carries no serial, the same value serial_ has for all cameras, so choosing it
  // lifts the restriction.
  std::vector<ui::PickButton<std::optional<QString>>::Entry> entries{
      {QString::number(cameras_.size()), QStringLiteral("All cameras"), std::nullopt}};
  for (const Camera& c : cameras_) entries.push_back({QString(), c.name(), c.serial()});
  auto* pick = new ui::PickButton<std::optional<QString>>(
      QStringLiteral("Camera"), serial_, entries,
      [self](const std::optional<QString>& s) {
        if (self) self->setSerial(s);
      },
      QStringLiteral("videocam"), 280);
  pick->setObjectName(QStringLiteral("cameraPick"));
  filters << pick;
  // Old numbers can still stand below during a load, and this shows that newer ones are on the
  // way.
  if (loading_) {
    auto* spinner = new ui::Spinner(14, ui::pal::accentLight, 2);
    spinner->setObjectName(QStringLiteral("spinner"));
    filters << spinner;
  }

  QWidget* body;
  // The error goes first. When a load starts after a failure, both error_ and activity_ are empty,
  // so the page falls to the "Reading…" branch.
  if (error_) {
    body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addStretch(1);
    column->addWidget(new ui::IconView(QStringLiteral("cloud_off"), ui::pal::textDim, 30, body), 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(new ui::TextBlock(*error_, ui::T::body(ui::pal::textSecondary), body, false, Qt::AlignHCenter));
    column->addSpacing(12);
    auto* again = ui::tapRow(
        new ui::TextLine(QStringLiteral("Try again"), ui::T::body(ui::pal::accentLight)),
        [self] {
          if (self) spawn(self->_load());
        },
        body);
    again->setObjectName(QStringLiteral("tryAgain"));
    column->addWidget(again, 0, Qt::AlignHCenter);
    column->addStretch(1);
  } else if (!activity_) {
    body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addWidget(
        new ui::TextLine(QStringLiteral("Reading…"), ui::T::body(ui::pal::textDim), body, Qt::AlignHCenter), 0,
        Qt::AlignCenter);
  } else {
    body = _content(*activity_);
  }
  slot_->set(
      new ui::VavivizPage(QStringLiteral("bar_chart"), QStringLiteral("Activity"),
                          QStringLiteral("How much the cameras raised, counted over the whole history, not a sample."),
                          actions, filters, body));
  ui::restoreBodyScroll(slot_->content(), keep);
}

// Returns a plain box with a sentence when nothing was shown, else a scroll area with the tiles
// and sections. The reference is used only while building; callbacks that run later keep copies of
// the counts they need.
QWidget* ActivityPage::_content(const Activity& a) {
  QPointer<ActivityPage> self(this);
  if (a.shown() == 0) {
    QString text = QStringLiteral("No alerts in the last ") +
                   (a.days() == 1 ? QStringLiteral("day") : QStringLiteral("%1 days").arg(a.days()));
    if (serial_) text += QStringLiteral(" from ") + _name(*serial_);
    text += '.';
    if (a.suppressed() >= 1)
      text += QStringLiteral("\n%1 were hidden as nothing (a branch, a shadow).").arg(a.suppressed());
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    auto* words = new ui::TextBlock(text, ui::T::body(ui::pal::textSecondary), box, false, Qt::AlignHCenter);
    words->setObjectName(QStringLiteral("noAlerts"));
    // A centred label would wrap at a guessed width, breaking even a short sentence in two.
    words->fixWidth(480);
    column->addWidget(words, 0, Qt::AlignCenter);
    return box;
  }
  const auto name = [self](const QString& key) { return self ? self->_name(key) : key; };
  const std::optional<int> busiest = busiestHour(a.byHour());

  auto* content = new QWidget;
  auto* outer = new QHBoxLayout(content);
  outer->setContentsMargins(24, 20, 24, 24);
  auto* inner = new QWidget(content);
  // Beyond this width the sections stop growing on a wide window.
  inner->setMaximumWidth(1400);
  outer->addWidget(inner);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* sentence = new ui::TextBlock(activitySentence(a, before_, name),
                                     ui::T::title().withSize(17).withWeight(500).withLineHeight(1.45), inner);
  sentence->setObjectName(QStringLiteral("sentence"));
  column->addWidget(sentence);
  column->addSpacing(16);

  QString alertsNote;
  // The comparison has priority, then the number of hidden alerts, then a fixed text, so the tile
  // always has a line below its number.
  if (const auto change = changeWords(a.shown(), before_, a.days()))
    alertsNote = *change;
  else if (a.suppressed() >= 1)
    alertsNote = QStringLiteral("%1 more hidden as nothing").arg(a.suppressed());
  else
    alertsNote = QStringLiteral("shown to this account");
  QList<QWidget*> tiles{
      new ui::StatTile(QStringLiteral("Alerts"), QString::number(a.shown()), alertsNote),
      new ui::StatTile(QStringLiteral("Detections"), QString::number(a.countOf(detectionLabels())),
                       QStringLiteral("a person, vehicle, animal… was named")),
      new ui::StatTile(QStringLiteral("Average per day"), averageWords(a.shown(), a.days()),
                       QStringLiteral("over ") +
                           (a.days() == 1 ? QStringLiteral("the last day") : QStringLiteral("%1 days").arg(a.days()))),
      new ui::StatTile(
          QStringLiteral("Busiest hour"), busiest ? hourWords(*busiest) : QStringLiteral("—"),
          busiest ? QStringLiteral("%1 alerts in that hour").arg(a.byHour()[size_t(*busiest)]) : QString()),
  };
  auto* stats = new ui::StatRow(tiles, inner);
  stats->setObjectName(QStringLiteral("tiles"));
  column->addWidget(stats);
  column->addSpacing(12);

  // The bars take int, so the 64-bit counts are narrowed here; the hover text below uses the full
  // values.
  std::vector<int> hours;
  for (qint64 n : a.byHour()) hours.push_back(int(n));
  const auto hoursValues = a.byHour();
  auto* hourBars = new ui::ColumnBars(
      hours,
      [hoursValues](int h) {
        const qint64 n = hoursValues[size_t(h)];
        // The remainder makes the last column read "23:00 to 00:00".
        return hourWords(h) + QStringLiteral(" to ") + hourWords((h + 1) % 24) + QStringLiteral(": ") +
               plural(n, "alert");
      },
      [](int h) -> std::optional<QString> {
        // Labels every third hour, 00, 03 and so on to 21, as 24 labels would crowd the axis.
        if (h % 3) return std::nullopt;
        return ui::_two(h);
      },
      busiest, 120);
  auto* byHour = new ui::Section(
      QStringLiteral("By hour of the day"),
      busiest ? QStringLiteral("Busiest around ") + hourWords(*busiest) + QStringLiteral(", in this PC’s time.")
              : QString(),
      nullptr, hourBars, false);

  std::vector<ui::RankBars::Row> kinds;
  // Takes labels of every sort, motion included, and stops at ten rows.
  for (const ActivityCount& pair : a.byLabel()) {
    if (kinds.size() >= 10) break;
    kinds.push_back({int(pair.count), pair.key, kindWords(pair.key), {}, alertLook(pair.key).colour});
  }
  auto* byKind = new ui::Section(QStringLiteral("By kind"), QStringLiteral("What set the alert off."), nullptr,
                                 new ui::RankBars(kinds), false);

  QWidget* byDay;
  if (!a.byDay().isEmpty()) {
    std::vector<int> counts;
    QList<ActivityCount> pairs = a.byDay();
    for (const ActivityCount& p : pairs) counts.push_back(int(p.count));
    const int n = int(pairs.size());
    // Hovering gives the day's key as it was sent, while the axis has the short form such as "Mon
    // 14". No column is marked as the highest.
    auto* dayBars = new ui::ColumnBars(
        counts, [pairs](int i) { return pairs[i].key + QStringLiteral(": ") + plural(pairs[i].count, "alert"); },
        [pairs, n](int i) -> std::optional<QString> {
          if (!dayAxisLabelled(i, n)) return std::nullopt;
          return dayWords(pairs[i].key);
        },
        std::nullopt, 120);
    byDay = new ui::Section(QStringLiteral("Day by day"), QString(), nullptr, dayBars, false);
  } else {
    // The grid needs four sections, so an empty strip fills this one when there are no days to
    // draw.
    auto* space = new QWidget;
    space->setFixedHeight(20);
    byDay = new ui::Section(QStringLiteral("Day by day"),
                            QStringLiteral("The server sent no daily counts for this range."), nullptr, space, false);
  }

  std::vector<ui::RankBars::Row> cams;
  for (const ActivityCount& pair : a.byCamera()) {
    if (cams.size() >= 12) break;
    // The second value is the serial, which identifies the camera on a click; the third is the
    // name to read.
    cams.push_back({int(pair.count), pair.key, _name(pair.key), {}, std::nullopt});
  }
  auto* byCamera =
      new ui::Section(QStringLiteral("By camera"), QStringLiteral("Click a camera to see it on the wall."), nullptr,
                      new ui::RankBars(
                          cams,
                          [self](const QString& serial) {
                            // An empty showNamed_ would throw if called, hence the second test.
                            if (self && self->showNamed_) self->showNamed_(serial);
                          },
                          QString(), QStringLiteral("Show this camera on the wall")),
                      false);
  auto* grid = new SectionGrid(byHour, byKind, byDay, byCamera, inner);
  grid->setObjectName(QStringLiteral("sections"));
  column->addWidget(grid);
  column->addStretch(1);

  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the width of the view, which is what makes SectionGrid receive the
  // resizes it changes its columns on.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(content);
  ui::markBodyScroll(area);
  return area;
}
