/*
 * Shows a camera's recordings from one of three sources, the cloud, the camera's memory card or
 * this PC, with pickers for camera, source and day. A pick changes the page's state and starts
 * `_load`, which reads the source step by step and calls `rebuild` as answers arrive. `rebuild`
 * makes the whole page anew from the state, and `_content` chooses its body: a sentence, the
 * card's views, the day timeline or a grid of tiles. Loads may overlap, so each carries a number
 * and only the latest may write to the page. The timeline and the card views are the widgets that
 * outlive a rebuild, and they are dropped once the state no longer shows them.
 */
#include "app/recordings/recordings_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/api/api_exception.h"
#include "app/platform/folders.h"
#include "app/platform/guard.h"
#include "app/recordings/card_day.h"
#include "app/recordings/card_nerin.h"
#include "app/recordings/clip_thumb.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/hour_strip.h"
#include "app/recordings/recordings_panel.h"
#include "app/ui/bar_button.h"
#include "app/ui/choices.h"
#include "app/ui/flow_layout.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/lazy_list.h"
#include "app/ui/net_picture.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/slot.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"
#include "app/ui/vaviviz_page.h"

namespace {

const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QString kAllDays = QStringLiteral("All days");

QString clipsWords(qsizetype n) { return QString::number(n) + QStringLiteral(" clip") + (n == 1 ? "" : "s"); }

// The arguments are taken by value, so they live in the coroutine while it waits, even when the
// caller's copies are gone.
QCoro::Task<Recording> reelOf(std::shared_ptr<RecordingsRepository> recordings, QString serial, QDate day) {
  const DayReel reel = co_await recordings->dayReel(serial, day);
  co_return reel.reel;
}

// Buttons start a load through this function rather than on the page itself, so a page that is
// gone by then is noticed before its method is called.
QCoro::Task<> runLoad(QPointer<RecordingsPage> page, bool quiet) {
  if (page) co_await page->_load(quiet);
}

void sortByTime(QList<Recording>& clips) {
  // Clips of equal time keep the order they came in, so the same files give the same list at each
  // load.
  std::stable_sort(clips.begin(), clips.end(),
                   [](const Recording& a, const Recording& b) { return a.occurredAt < b.occurredAt; });
}

// The round dark badge in a tile's middle.
class Badge : public QWidget {
 public:
  Badge(QString glyph, QColor colour, QWidget* parent) : QWidget(parent), glyph_(std::move(glyph)), colour_(colour) {
    setFixedSize(40, 40);
    // Clicks go through the badge to the tile under it; otherwise the middle of a picture would
    // not play its clip.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawEllipse(QRectF(rect()));
    ui::drawIcon(p, QRectF(rect()), glyph_, colour_, 22);
  }

 private:
  QString glyph_;
  QColor colour_;
};

}  // namespace

// The empty result is reached only by a value outside the three named ones.
QString toString(RecSource source) {
  switch (source) {
    case RecSource::cloud:
      return QStringLiteral("RecSource.cloud");
    case RecSource::card:
      return QStringLiteral("RecSource.card");
    case RecSource::pc:
      return QStringLiteral("RecSource.pc");
  }
  return QString();
}

// Takes up the state an earlier page left in the memory, if there is one. A remembered camera is
// looked up by serial in the present list, and one that is no longer there leaves the page on all
// cameras. The slot is made before a load is started because `_load` calls `rebuild`, which fills
// it.
RecordingsPage::RecordingsPage(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  slot_ = new ui::Slot(this);
  column->addWidget(slot_);
  RecordingsMemory empty;
  const RecordingsMemory& memory = in_.memory ? *in_.memory : empty;
  if (memory.serial)
    for (const Camera& c : in_.cameras)
      if (c.serial() == *memory.serial) {
        camera_ = c;
        break;
      }
  source_ = memory.source;
  // This PC can be shown only when there is a function to list its files, the same rule by which
  // `rebuild` offers the choice.
  if (source_ == RecSource::pc && !in_.listLocal) source_ = RecSource::cloud;
  day_ = memory.day;
  timeline_ = memory.timeline;
  // The memory holds clips but no card stretches, so the card is read in full each time.
  // Remembered clips of the other sources are shown at once, while a quiet load reads them again.
  if (!memory.clips || source_ == RecSource::card) {
    spawn(_load(false));
  } else {
    clips_ = *memory.clips;
    spawn(_load(true));
  }
}

RecordingsPage::~RecordingsPage() = default;

void RecordingsPage::setSelected(std::optional<Recording> selected) {
  // The owner tells on every change of its own; only another clip changes what the page marks.
  const auto idOf = [](const std::optional<Recording>& r) { return r ? std::optional<QString>(r->id) : std::nullopt; };
  // Clips are compared by id alone, and two absent ones count as equal. A clip with the same id
  // but other fields is therefore not taken over.
  if (idOf(selected) == idOf(in_.selected)) return;
  in_.selected = std::move(selected);
  rebuild();
}

QString RecordingsPage::_name(const QString& serial) const {
  for (const Camera& c : in_.cameras)
    if (c.serial() == serial) return c.name();
  return QStringLiteral("Unknown camera");
}

// Three answers are possible: true, false, and none when no camera is picked or nothing is known.
// Callers treat only a plain false as "no card", so an unknown card is still asked for.
std::optional<bool> RecordingsPage::_cardKnown() const {
  if (!camera_) return std::nullopt;
  return in_.hasCard ? in_.hasCard(*camera_) : std::nullopt;
}

// Gives the days read for the picked camera, or, as long as there are none, the last 14 days with
// today first. On 20 January that is the 20th back to the 7th.
QList<QDate> RecordingsPage::_dayChoices() const {
  if (days_ && camera_) return *days_;
  QList<QDate> out;
  const QDate today = QDate::currentDate();
  for (int i = 0; i < 14; ++i) out.append(today.addDays(-i));
  return out;
}

std::array<int, 24> RecordingsPage::hourCounts(const QList<Recording>& clips) {
  std::array<int, 24> counts{};
  // The hour is that of local time, whatever the date: a clip of Monday 09:15 and one of Tuesday
  // 09:40 both add to `counts[9]`. `_grid` filters by the same local hour, so a count matches the
  // tiles it leads to.
  for (const Recording& clip : clips) ++counts[size_t(clip.occurredAt.toLocalTime().time().hour())];
  return counts;
}

QString RecordingsPage::hourCaption(std::optional<int> hour) {
  if (!hour) return QStringLiteral("When the clips were recorded. Click an hour to see only that hour.");
  // The end wraps at midnight: hour 23 reads "23:00 to 00:00".
  return QStringLiteral("Showing only ") + ui::_two(*hour) + QStringLiteral(":00 to ") + ui::_two((*hour + 1) % 24) +
         QStringLiteral(":00.");
}

// Stores what the next page needs to open as this one was left. The hour filter is not kept. While
// clips are still being read they are stored as none, which makes a new page load in full instead
// of quietly.
void RecordingsPage::_remember() {
  if (!in_.memory) return;
  in_.memory->serial = camera_ ? std::optional<QString>(camera_->serial()) : std::nullopt;
  in_.memory->source = source_;
  in_.memory->day = day_;
  in_.memory->timeline = timeline_;
  in_.memory->clips = clips_;
}

void RecordingsPage::_pickSource(RecSource source) {
  source_ = source;
  hour_.reset();
  // Without a day the new source's load finds its own: the cloud looks for one with clips, the
  // card takes the first day it lists, and this PC shows all of them.
  day_.reset();
  spawn(_load(false));
}

void RecordingsPage::_pickCamera(std::optional<Camera> camera) {
  camera_ = std::move(camera);
  hour_.reset();
  // A card is read through one camera, so picking all cameras leaves it for the cloud. This comes
  // before the next test on purpose: after the switch a picked day is kept, while a change from
  // card to card drops it.
  if (!camera_ && source_ == RecSource::card) source_ = RecSource::cloud;
  if (source_ == RecSource::card) day_.reset();
  spawn(_load(false));
}

void RecordingsPage::_pickDay(std::optional<QDate> day) {
  day_ = day;
  hour_.reset();
  spawn(_load(false));
}

void RecordingsPage::_stepDay(int step) {
  // When all days are shown the step starts from today, so "the day before" leads to yesterday.
  const QDate from = day_ ? *day_ : QDate::currentDate();
  const QDate next = from.addDays(step);
  // A day that has not begun is refused: stepping on from today gives tomorrow's midnight, which
  // is later than now.
  if (QDateTime(next, QTime(0, 0)) > QDateTime::currentDateTime()) return;
  _pickDay(next);
}

// Both views draw the same clips, so nothing is loaded; the choice is only remembered and drawn.
void RecordingsPage::setTimeline(bool on) {
  timeline_ = on;
  _remember();
  rebuild();
}

void RecordingsPage::setHour(std::optional<int> hour) {
  hour_ = hour;
  rebuild();
}

// Reads the picked source and puts the outcome on the page. A quiet load leaves the old clips on
// screen with a small ring, while a full one clears them so that the page says it is reading.
// After each wait the load checks that the page still exists and that no newer load has begun, and
// otherwise ends without touching a member.
QCoro::Task<> RecordingsPage::_load(bool quiet) {
  QPointer<RecordingsPage> self(this);
  // Each load takes the next number. If load 1 still waits when a pick starts load 2, `loads_` is
  // 2 when load 1's answer comes, and that answer is dropped.
  const int load = ++loads_;
  if (!quiet) clips_.reset();
  quiet_ = quiet;
  // These go even in a quiet load, so an old error or folder note does not outlast it, and the day
  // picker falls back to its general list until the days are read again.
  days_.reset();
  segments_.reset();
  error_.reset();
  note_.reset();
  rebuild();
  // The choices and the sources are copied before the first wait, because the members may change,
  // or the page may go, while the load is suspended.
  const RecSource source = source_;
  const std::optional<Camera> camera = camera_;
  const std::optional<QDate> day = day_;
  const auto recordings = in_.recordings;
  const auto card = in_.card;
  const auto listLocal = in_.listLocal;
  const QList<Camera> cameras = in_.cameras;
  // A late answer of an older load changes nothing.
  auto current = [&] { return self && self->loads_ == load; };
  std::optional<QString> failure;
  try {
    if (source == RecSource::pc) {
      QList<Recording> all;
      const QList<Camera> which = camera ? QList<Camera>{*camera} : cameras;
      for (const Camera& c : which) {
        if (!listLocal) break;
        const QList<Recording> part = co_await listLocal(c);
        // `co_return` also ends the loop, so the remaining cameras are not listed for a load that
        // is out of date.
        if (!current()) co_return;
        all += part;
      }
      // The lists come camera by camera, so they are merged by time here, oldest first. `_grid`
      // walks them backwards and needs this order to put each day under one heading.
      sortByTime(all);
      // The listing knows nothing of the picked day, so the clips are sorted out here by their
      // local date.
      if (day) {
        QList<Recording> onDay;
        for (const Recording& clip : all)
          if (clip.occurredAt.toLocalTime().date() == *day) onDay.append(clip);
        all = onDay;
      }
      clips_ = all;
      // Cleared before the rebuild, or the ring of a quiet load would be drawn once more and stay.
      quiet_ = false;
      rebuild();
      _remember();
    } else if (source == RecSource::cloud) {
      const std::optional<QString> serial = camera ? std::optional<QString>(camera->serial()) : std::nullopt;
      std::optional<QList<QDate>> known;
      // The day list belongs to a single camera. It is shown as soon as it comes, before the
      // clips, so the day picker can already offer it.
      if (camera) {
        known = co_await recordings->days(camera->serial());
        if (!current()) co_return;
        days_ = known;
        rebuild();
      }
      QList<Recording> clips;
      QDate shown;
      if (day) {
        clips = co_await recordings->localDay(*day, serial);
        if (!current()) co_return;
        shown = *day;
      } else {
        // With no day picked one is searched for. A picked camera has one candidate, the first day
        // of its list. For all cameras it is today and the six days before, tried in turn until
        // one has clips: with nothing today or yesterday, the third request decides.
        QList<QDate> candidates;
        if (camera) {
          if (known && !known->isEmpty()) candidates.append(known->first());
        } else {
          for (int i = 0; i < 7; ++i) candidates.append(QDate::currentDate().addDays(-i));
        }
        bool found = false;
        for (const QDate& candidate : candidates) {
          clips = co_await recordings->localDay(candidate, serial);
          if (!current()) co_return;
          shown = candidate;
          if (!clips.isEmpty()) {
            found = true;
            break;
          }
        }
        if (!found) {
          // When no candidate has clips the page settles on today with an empty list, which
          // `_content` turns into a sentence.
          shown = QDate::currentDate();
          clips.clear();
        }
      }
      clips_ = clips;
      // The day found becomes the picked day, so the picker, the heading and the arrows all speak
      // of the day whose clips are shown.
      day_ = shown;
      quiet_ = false;
      rebuild();
      _remember();
    } else {
      // Without a camera, or with one known to have no card, nothing is asked and `_content`
      // explains why. An unknown card is asked.
      if (camera && _cardKnown() != std::optional<bool>(false)) {
        const QList<QDate> cardDays = co_await card->days(camera->id());
        if (!current()) co_return;
        days_ = cardDays;
        // An empty list ends the load here. `segments_` stays unset, and `_content` reads the
        // empty `days_` before it looks at the stretches.
        if (cardDays.isEmpty()) {
          quiet_ = false;
          rebuild();
          co_return;
        }
        // A day the card does not hold, such as one remembered from earlier, gives way to the
        // first day it lists.
        const QDate chosen = day && cardDays.contains(*day) ? *day : cardDays.first();
        // The day is set before the stretches are asked for: `_content` uses `day_` unchecked once
        // `segments_` is there.
        day_ = chosen;
        rebuild();
        const QList<SdSegment> segments = co_await card->day(camera->id(), chosen);
        if (!current()) co_return;
        segments_ = segments;
      }
      quiet_ = false;
      rebuild();
    }
  } catch (const ApiException& e) {
    // The service's own sentence is shown as it is; other errors get a general one for the source
    // that was read.
    failure = e.message();
  } catch (...) {
    failure = source == RecSource::cloud  ? QStringLiteral("Could not read the recordings.")
              : source == RecSource::card ? QStringLiteral("Could not read the camera’s card.")
                                          : QStringLiteral("Could not read the recordings on this PC.");
  }
  // An outdated load reports no failure either, or its error would cover the answer of the load
  // that replaced it.
  if (!failure || !current()) co_return;
  quiet_ = false;
  error_ = failure;
  rebuild();
}

// Makes a card stretch into a clip for the player, beginning `offset` into it. The functions it
// carries hold the card repository and copies of the ids, not the page, so the clip can still be
// played after the page has gone.
Recording RecordingsPage::cardClip(std::shared_ptr<SdCardRepository> card, const Camera& camera,
                                   const SdSegment& segment, std::chrono::milliseconds offset) {
  Recording clip;
  // A later moment of the same stretch is another clip to the player, so it opens anew.
  clip.id = offset.count() == 0 ? segment.file : segment.file + QStringLiteral("@") + QString::number(offset.count());
  clip.vuid = camera.serial();
  // The clip's time is that of the moment picked, not of the stretch's start, and `_content`
  // passes it on to the card views as the selected moment.
  clip.occurredAt = segment.start.addMSecs(offset.count());
  const QString cameraId = camera.id();
  const QString file = segment.file;
  const int seconds = segment.seconds;
  clip.source = [card, cameraId, file, offset] { return card->play(cameraId, file, offset); };
  clip.card = RecordingCard{
      segment.start,
      [card, cameraId, file, seconds] { return card->play(cameraId, file, std::chrono::milliseconds(0), seconds); },
      seconds, [card, cameraId, file](std::chrono::milliseconds from) { return card->play(cameraId, file, from); }};
  return clip;
}

// Plays the stretch that `segmentAt` finds for the time, and does nothing when it finds none. The
// day's stretches form the playlist.
void RecordingsPage::_playCardFrom(const QDateTime& time) {
  if (!camera_ || !segments_ || segments_->isEmpty()) return;
  const std::optional<SegmentAt> at = segmentAt(*segments_, time);
  if (!at) return;
  const Recording first = cardClip(in_.card, *camera_, at->segment, at->offset);
  QList<Recording> playlist;
  for (const SdSegment& segment : *segments_)
    playlist.append(
        segment.file == at->segment.file ? first : cardClip(in_.card, *camera_, segment, std::chrono::milliseconds(0)));
  if (in_.onPlay) in_.onPlay(first, playlist);
}

// The pointer is cleared together with the widget, since `_content` takes a set pointer as a view
// it can feed again.
void RecordingsPage::dropTimeline() {
  ui::discard(timelineView_);
  timelineView_ = nullptr;
}

void RecordingsPage::dropCardViews() {
  ui::discard(cardDay_);
  cardDay_ = nullptr;
  ui::discard(cardNerin_);
  cardNerin_ = nullptr;
  // The key describes the view just dropped, so it goes with it.
  cardNerinKey_.clear();
}

// Builds actions, filters and body from the present state and hands them to the slot as a new
// page. The handlers hold a guarded pointer and test it, as some of them run long after the click
// that started them.
void RecordingsPage::rebuild() {
  QPointer<RecordingsPage> self(this);
  // Indexed by `int(source_)`, so the order must follow the enum's values.
  static const QString subtitles[] = {
      QStringLiteral("Clips stored in the cloud when a camera saw movement, newest first."),
      QStringLiteral("What the camera’s own memory card recorded, hour by hour. Click a moment to play from there."),
      QStringLiteral("What this station recorded or saved, on this PC."),
  };
  QList<QWidget*> actions;
  // Files lie in a folder per camera, so the button needs one picked camera.
  if (source_ == RecSource::pc && camera_ && in_.openFolder) {
    const Camera camera = *camera_;
    auto* open = new ui::BarButton({QStringLiteral("folder_open"), QStringLiteral("Open the folder these files are in"),
                                    QStringLiteral("Open folder"), false, std::nullopt, [self, camera] {
                                      if (!self || !self->in_.openFolder) return;
                                      // The opener can take many seconds: said at once, replaced
                                      // by its outcome.
                                      self->note_ = openingFolderWords();
                                      self->rebuild();
                                      self->in_.openFolder(
                                          camera,
                                          [self](const QString& why) {
                                            // Saying the same words again would only rebuild the
                                            // page for nothing.
                                            if (!self || why == self->note_) return;
                                            self->note_ = why;
                                            self->rebuild();
                                          },
                                          [self](const QString& words) {
                                            // These words replace only the opening note. If an
                                            // outcome has already been said, or a load has cleared
                                            // the note, they come too late and are dropped.
                                            if (!self || self->note_ != openingFolderWords()) return;
                                            self->note_ = words;
                                            self->rebuild();
                                          });
                                    }});
    actions << open;
  }
  actions << new ui::BarButton({QStringLiteral("refresh"), QStringLiteral("Read the recordings again"),
                                QStringLiteral("Refresh"), false, std::nullopt, [self] {
                                  if (self) spawn(runLoad(self, false));
                                }});

  QList<QWidget*> filters;
  std::vector<ui::PickButton<std::optional<QString>>::Entry> entries{
      {QString::number(in_.cameras.size()), QStringLiteral("All cameras"), std::nullopt}};
  for (const Camera& c : in_.cameras) entries.push_back({QString(), c.name(), c.serial()});
  auto* cameraPick = new ui::PickButton<std::optional<QString>>(
      QStringLiteral("Camera"), camera_ ? std::optional<QString>(camera_->serial()) : std::nullopt, entries,
      [self](const std::optional<QString>& serial) {
        if (!self) return;
        std::optional<Camera> camera;
        // The picker hands back a serial, which is looked up in the present list. No serial, or
        // one no longer listed, means all cameras.
        if (serial)
          for (const Camera& c : self->in_.cameras)
            if (c.serial() == *serial) {
              camera = c;
              break;
            }
        self->_pickCamera(camera);
      },
      QStringLiteral("videocam"), 280);
  cameraPick->setObjectName(QStringLiteral("cameraPick"));
  filters << cameraPick;
  std::vector<ui::Choices<RecSource>::Option> sources{
      {QStringLiteral("cloud"), QStringLiteral("Cloud"), RecSource::cloud},
      {QStringLiteral("sd_card"), QStringLiteral("Camera card"), RecSource::card}};
  if (in_.listLocal) sources.push_back({QStringLiteral("computer"), QStringLiteral("This PC"), RecSource::pc});
  auto* sourceChoice = new ui::Choices<RecSource>(source_, sources, [self](const RecSource& s) {
    if (self) self->_pickSource(s);
  });
  sourceChoice->setObjectName(QStringLiteral("sourceChoice"));
  filters << sourceChoice;

  // For the card the row waits until its days are known and there is at least one. The other
  // sources have it from the start, as they can fall back on the last 14 days.
  const bool dayRow = source_ != RecSource::card || (camera_ && days_ && !days_->isEmpty());
  if (dayRow) {
    const bool card = source_ == RecSource::card;
    // On the card both arrows get an empty function: they step through the calendar, while the
    // card's days are picked from its own list.
    auto* before = new ui::BarButton({QStringLiteral("chevron_left"), QStringLiteral("The day before"), QString(),
                                      false, std::nullopt, card ? std::function<void()>() : [self] {
                                        if (self) self->_stepDay(-1);
                                      }});
    before->setObjectName(QStringLiteral("dayBefore"));
    filters << before;
    std::vector<ui::PickButton<std::optional<QDate>>::Entry> dayEntries;
    // This PC lists every day until a day is picked, and can go back to that.
    if (source_ == RecSource::pc) dayEntries.push_back({QString(), kAllDays, std::nullopt});
    const QList<QDate> choices = _dayChoices();
    for (const QDate& d : choices) dayEntries.push_back({QString(), dayLabel(d), d});
    // The arrows can lead beyond the list, for example to 20 days ago when only 14 are offered.
    // That day is added so the picker has an entry for its value.
    if (day_ && !choices.contains(*day_)) dayEntries.push_back({QString(), dayLabel(*day_), *day_});
    auto* dayPick = new ui::PickButton<std::optional<QDate>>(
        QStringLiteral("Day"), day_, dayEntries,
        [self](const std::optional<QDate>& d) {
          if (self) self->_pickDay(d);
        },
        QStringLiteral("event"), 220);
    dayPick->setObjectName(QStringLiteral("dayPick"));
    filters << dayPick;
    // There is no day after today, and none to step on from while all days are shown.
    const bool afterOn = !card && day_ && *day_ != QDate::currentDate();
    auto* after = new ui::BarButton({QStringLiteral("chevron_right"), QStringLiteral("The day after"), QString(), false,
                                     std::nullopt, afterOn ? [self] {
                                       if (self) self->_stepDay(1);
                                     } : std::function<void()>()});
    after->setObjectName(QStringLiteral("dayAfter"));
    filters << after;
  }
  if (source_ != RecSource::card) {
    // Every day of this PC at once has no day timeline: the clips show under their days, and the
    // view asked for comes back with a picked day.
    if (source_ == RecSource::cloud || day_) {
      auto* view = new ui::Choices<bool>(timeline_,
                                         {{QStringLiteral("view_timeline"), QStringLiteral("Day timeline"), true},
                                          {QStringLiteral("grid_view"), QStringLiteral("Clips"), false}},
                                         [self](const bool& on) {
                                           if (self) self->setTimeline(on);
                                         });
      view->setObjectName(QStringLiteral("viewChoice"));
      filters << view;
    }
    if (clips_) {
      // Counts the clips loaded, not the tiles: an hour filter leaves the number unchanged.
      auto* count = new ui::TextLine(clipsWords(clips_->size()), ui::T::label(ui::pal::textSecondary));
      count->setObjectName(QStringLiteral("clipCount"));
      filters << count;
    }
  }
  if (source_ == RecSource::cloud && clips_ && in_.recordings && in_.recordings->withoutVideo() > 0) {
    auto* without =
        new ui::TextLine(QString::number(in_.recordings->withoutVideo()) + QStringLiteral(" more without video"),
                         ui::T::label(ui::pal::textDim));
    without->setObjectName(QStringLiteral("withoutVideo"));
    ui::setHoverTooltip(without,
                        QStringLiteral("These were recorded as events without a video stored in the cloud, so there "
                                       "is nothing to play for them here."),
                        std::chrono::milliseconds(0));
    filters << without;
  }
  if (quiet_) {
    auto* ring = new ui::Spinner(14, kAccent, 2);
    ring->setObjectName(QStringLiteral("quietRing"));
    filters << ring;
  }
  // `_say` sets these words again if the body is a sentence; with any other body they stay empty.
  bodyWords_.clear();
  // The body is made while the old page still stands. Card views that are kept move into the new
  // row here, before the slot replaces the page that held them.
  QWidget* body = _content();
  if (note_) {
    auto* column = new QWidget;
    auto* lines = new QVBoxLayout(column);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    auto* note = new ui::TextBlock(*note_, ui::T::body(ui::pal::text), column);
    note->setObjectName(QStringLiteral("folderNote"));
    note->setWordWrap(true);
    note->setContentsMargins(24, 12, 24, 12);
    lines->addWidget(note);
    // The stretch gives the body the room that is left, so the note takes only its own height.
    lines->addWidget(body, 1);
    body = column;
  }
  slot_->set(new ui::VavivizPage(QStringLiteral("video_library"), QStringLiteral("Recordings"), subtitles[int(source_)],
                                 actions, filters, body));
}

// Makes a body of centred words and records them in `bodyWords_`. An empty icon or action is left
// out, and `onAction` is used only when there is an action to click.
QWidget* RecordingsPage::_say(const QString& text, const QString& icon, const QString& action,
                              std::function<void()> onAction) {
  bodyWords_ = text;
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->addStretch(1);
  auto* inner = new QWidget(box);
  auto* lines = new QVBoxLayout(inner);
  lines->setSpacing(12);
  if (!icon.isEmpty()) lines->addWidget(new ui::IconView(icon, ui::pal::textDim, 30, inner), 0, Qt::AlignHCenter);
  auto* words =
      new ui::TextBlock(ui::keepQuotedWhole(text), ui::T::body(ui::pal::textSecondary), inner, false, Qt::AlignHCenter);
  words->setObjectName(QStringLiteral("say"));
  words->fixWidth(440);
  lines->addWidget(words);
  if (!action.isEmpty()) {
    auto* link = ui::tapRow(new ui::TextLine(action, ui::T::body(kAccent)), std::move(onAction), inner);
    link->setObjectName(QStringLiteral("sayAction"));
    lines->addWidget(link, 0, Qt::AlignHCenter);
  }
  column->addWidget(inner, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return box;
}

// Chooses the body by the state: an error comes first, then the card's steps, then the clips.
// Views the state no longer shows are dropped before any branch returns.
QWidget* RecordingsPage::_content() {
  QPointer<RecordingsPage> self(this);
  // These two conditions repeat the branches below and must change with them, or a view would be
  // kept that no page holds, or dropped while it is still needed.
  const bool showsCard = !error_ && source_ == RecSource::card && camera_ &&
                         _cardKnown() != std::optional<bool>(false) && days_ && !days_->isEmpty() && segments_ &&
                         !segments_->isEmpty();
  if (!showsCard) dropCardViews();
  const bool showsTimeline =
      !error_ && source_ != RecSource::card && clips_ && !clips_->isEmpty() && _showsDayTimeline();
  if (!showsTimeline) dropTimeline();

  // Comes before the rest because a failed quiet load still has its old clips, which would
  // otherwise hide the error.
  if (error_)
    return _say(*error_, QStringLiteral("cloud_off"), QStringLiteral("Try again"), [self] {
      if (self) spawn(runLoad(self, false));
    });
  if (source_ == RecSource::card) {
    if (!camera_)
      return _say(QStringLiteral("A memory card is read through its camera.\nChoose a camera above to see what its "
                                 "card recorded."),
                  QStringLiteral("sd_card"));
    // A known missing card is told apart from one not yet asked: only the former offers the way to
    // the cloud clips.
    if (_cardKnown() == std::optional<bool>(false))
      return _say(camera_->name() + QStringLiteral(" reports no memory card, so there is nothing to read.\nIts cloud "
                                                   "clips are under \"Cloud\"."),
                  QStringLiteral("sd_card_alert"), QStringLiteral("Show its cloud clips"), [self] {
                    if (self) self->_pickSource(RecSource::cloud);
                  });
    // Unset and empty differ here: unset days mean that the camera has not answered, empty ones
    // that it has nothing recorded. The stretches below follow the same rule.
    if (!days_) return _say(QStringLiteral("Asking the camera…\nIt has to be online to read its card."));
    if (days_->isEmpty())
      return _say(camera_->name() + QStringLiteral(" reports no recordings on its card."),
                  QStringLiteral("sd_card_alert"));
    if (!segments_) return _say(QStringLiteral("Asking the camera…"));
    if (segments_->isEmpty()) return _say(QStringLiteral("Nothing on the card for this day."));
    const QDate day = *day_;
    // Only a selected clip that brings its own source, as `cardClip` gives it, marks a moment in
    // the card views.
    const std::optional<QDateTime> selected =
        in_.selected && in_.selected->source ? std::optional<QDateTime>(in_.selected->occurredAt) : std::nullopt;
    auto play = [self](const QDateTime& t) {
      if (self) self->_playCardFrom(t);
    };
    // The day view is kept across rebuilds and fed new inputs, even for another day, unlike the
    // view beside it.
    if (cardDay_)
      cardDay_->setInputs(day, *segments_, selected, play);
    else
      cardDay_ = new CardDay(day, *segments_, selected, play);
    // This view is made for one camera and one day, with no inputs to change later. The key, such
    // as "serial/2026-01-05", tells whether the existing one still fits; otherwise it is replaced.
    const QString key = camera_->serial() + '/' + day.toString(Qt::ISODate);
    if (cardNerin_ && cardNerinKey_ != key) {
      ui::discard(cardNerin_);
      cardNerin_ = nullptr;
    }
    if (!cardNerin_) {
      cardNerin_ = new CardNerin(in_.card, camera_->serial(), day, play);
      cardNerinKey_ = key;
    }
    auto* row = new QWidget;
    auto* across = new QHBoxLayout(row);
    across->setContentsMargins(24, 16, 24, 16);
    across->setSpacing(16);
    across->addWidget(cardDay_, 1);
    auto* divider = new QWidget(row);
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    palette.setColor(QPalette::Window, ui::pal::rule);
    divider->setPalette(palette);
    across->addWidget(divider);
    cardNerin_->setFixedWidth(400);
    across->addWidget(cardNerin_);
    // Qt hides a widget that is moved to another parent, so views taken over from the old row have
    // to be shown again.
    cardDay_->show();
    cardNerin_->show();
    return row;
  }
  // Unset clips are still being read, while an empty list is an answer and gets a sentence about
  // the camera and the day.
  if (!clips_) return _say(QStringLiteral("Reading…"));
  if (clips_->isEmpty()) {
    const QString who = camera_ ? camera_->name() : QStringLiteral("any camera");
    QString when;
    if (day_) {
      if (!camera_ && source_ == RecSource::cloud && *day_ == QDate::currentDate())
        when = QStringLiteral(" in the last 7 days");
      else
        when = QStringLiteral(" on ") + dayLabel(*day_).toLower();
    }
    if (source_ == RecSource::pc)
      return _say(QStringLiteral("Nothing has been recorded on this PC for ") + who + when +
                      QStringLiteral(".\nOn the wall, select a live camera and press Record, or turn on \"Always "
                                     "record\"."),
                  QStringLiteral("fiber_manual_record"));
    return _say(QStringLiteral("No clips are stored for ") + who + when +
                    QStringLiteral(".\nClips are kept when cloud recording is on for a camera."),
                QStringLiteral("videocam"));
  }
  if (!_showsDayTimeline()) return _grid(*clips_);

  DayTimeline::Inputs inputs;
  // Only cloud clips can be joined into a reel of the day. The function holds the repository and
  // the day rather than the page, so it works without the page.
  if (source_ == RecSource::cloud) {
    const auto recordings = in_.recordings;
    const QDate day = day_ ? *day_ : QDate::currentDate();
    inputs.join = [recordings, day](QString serial) { return reelOf(recordings, std::move(serial), day); };
  }
  inputs.day = day_ ? *day_ : QDate::currentDate();
  inputs.clips = *clips_;
  // A page that has gone can no longer look up a name, so the serial stands for it.
  inputs.nameOf = [self](const QString& serial) { return self ? self->_name(serial) : serial; };
  inputs.selected = in_.selected;
  inputs.onPlay = [self](const Recording& clip, const QList<Recording>& playlist) {
    if (self && self->in_.onPlay) self->in_.onPlay(clip, playlist);
  };
  inputs.title = day_ ? dayLabel(*day_) : QString();
  if (timelineView_)
    timelineView_->setInputs(std::move(inputs));
  else
    timelineView_ = new DayTimeline(std::move(inputs));
  timelineView_->show();
  return timelineView_;
}

// Both `_content` and the test that drops the view ask this, so they agree. The cloud qualifies
// without a day because its timeline then uses today.
bool RecordingsPage::_showsDayTimeline() const { return timeline_ && (source_ == RecSource::cloud || day_); }

QWidget* RecordingsPage::_grid(const QList<Recording>& clips) {
  QPointer<RecordingsPage> self(this);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("grid"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 16, 24, 24);
  column->setSpacing(12);
  auto* head = new QHBoxLayout;
  head->setSpacing(12);
  auto* words = new QVBoxLayout;
  words->setSpacing(4);
  auto* heading = new ui::TextLine(day_ ? dayLabel(*day_) : kAllDays, ui::T::display().withSize(20), content);
  heading->setObjectName(QStringLiteral("dayHeading"));
  words->addWidget(heading);
  auto* caption =
      new ui::TextLine(hourCaption(hour_), ui::T::caption(hour_ ? kAccent : ui::pal::textSecondary), content);
  caption->setObjectName(QStringLiteral("hourCaption"));
  words->addWidget(caption);
  head->addLayout(words, 1);
  if (hour_) {
    auto* whole = new ui::BarButton({QStringLiteral("schedule"), QStringLiteral("Show every hour again"),
                                     QStringLiteral("Whole day"), false, std::nullopt,
                                     [self] {
                                       if (self) self->setHour(std::nullopt);
                                     }},
                                    content);
    whole->setObjectName(QStringLiteral("wholeDay"));
    head->addWidget(whole, 0, Qt::AlignBottom);
  }
  column->addLayout(head);
  auto* strip = new HourStrip(
      hourCounts(clips), hour_,
      [self](int hour) {
        if (!self) return;
        // A click on the hour already chosen takes the filter off again.
        self->setHour(self->hour_ == hour ? std::nullopt : std::optional<int>(hour));
      },
      content);
  strip->setObjectName(QStringLiteral("hourStrip"));
  column->addWidget(strip);
  // Every day listed at once: the tiles go under a heading of their day, or no tile would say
  // which day it is from. One chosen day is the page's heading already.
  std::optional<QDate> tilesDay;
  ui::FlowLayout* flow = nullptr;
  // The clips run from old to new and are walked backwards, so the newest tile comes first.
  for (auto it = clips.crbegin(); it != clips.crend(); ++it) {
    const QDateTime at = it->occurredAt.toLocalTime();
    if (hour_ && at.time().hour() != *hour_) continue;
    // A new group begins with the first tile shown and, when all days are listed, at each change
    // of date. Clips of 5 January 18:00, 5 January 09:00 and 4 January make two groups. Hours
    // filtered out were skipped above, so a day without matching clips gets no heading.
    if (!flow || (!day_ && at.date() != tilesDay)) {
      if (!day_) {
        auto* dayWords = new ui::TextLine(dayLabel(at.date()), ui::T::title(), content);
        dayWords->setObjectName(QStringLiteral("tilesDay"));
        column->addWidget(dayWords);
      }
      auto* tiles = new QWidget(content);
      flow = new ui::FlowLayout(tiles, 12);
      column->addWidget(tiles);
      tilesDay = at.date();
    }
    // The tile is given the whole list, so playing on from it is not limited to the chosen hour.
    flow->addWidget(_card(*it, clips));
  }
  column->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

// Makes one tile of the grid: picture, camera name and time, with the clip now playing marked by
// its id.
QWidget* RecordingsPage::_card(const Recording& clip, const QList<Recording>& clips) {
  QPointer<RecordingsPage> self(this);
  const bool selected = in_.selected && in_.selected->id == clip.id;
  auto* tile = new QWidget;
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* thumb = new ClipThumb({ui::NetPicture::Fit::cover, {}, QColor(0xFF10151C), 8, false}, tile);
  thumb->setObjectName(QStringLiteral("thumb"));
  thumb->setFixedSize(226, 127);
  thumb->setClip(clip);
  auto* badge = new Badge(selected ? QStringLiteral("equalizer") : QStringLiteral("play_arrow"),
                          selected ? kAccent : QColor(Qt::white), thumb);
  // Centres the 40 pixel badge on the picture, at 93 and, by whole number division, 43.
  badge->move((226 - 40) / 2, (127 - 40) / 2);
  column->addWidget(thumb);
  auto* name = new ui::TextLine(_name(clip.vuid), ui::T::label(selected ? kAccent : ui::pal::text), tile);
  column->addWidget(name);
  column->addWidget(new ui::TextLine((selected ? QStringLiteral("Playing · ") : QString()) + clock(clip.occurredAt),
                                     ui::T::mono(selected ? kAccent : ui::pal::textSecondary, 11.5), tile));
  // The click handler keeps its own copies, because the references lead into the page's list,
  // which the next load clears or replaces.
  const Recording chosen = clip;
  const QList<Recording> playlist = clips;
  auto* row = new ui::HoverRow(tile, {[self, chosen, playlist] {
                                        if (self && self->in_.onPlay) self->in_.onPlay(chosen, playlist);
                                      },
                                      {},
                                      selected,
                                      QMargins(6, 6, 6, 6)});
  row->setObjectName(QStringLiteral("tile:") + clip.id);
  // Wide enough for the 226 pixel picture and the 6 pixel margin on either side, 238 together.
  row->setFixedWidth(240);
  row->setMaximumHeight(190);
  return row;
}
