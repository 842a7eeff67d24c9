/*
 * Lays out the alerts column once in the constructor, then fills it again from the feed in
 * rebuild(), which runs at the end of construction, on the feed's changed signal and after a chip
 * is picked. A rebuild counts the alerts into groups, drops a selection whose group has gone,
 * renews the chips if they differ, and flattens the alerts into rows_. The lazy list calls back by
 * index into rows_ for heights, widgets and keys, so rows_ and now_ must be set before the list is
 * reset. Clicks on an alert and on Close leave through the callbacks given to the constructor.
 */
#include "app/alerts/alerts_panel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "app/alerts/alert_feed.h"
#include "app/alerts/alerts_ui.h"
#include "app/ui/bar_button.h"
#include "app/ui/chip.h"
#include "app/ui/flow_layout.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/icons.h"
#include "app/ui/lazy_list.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

constexpr int kHeaderRow = 30;
// Has to hold the picture and the margins of the hover row: a still 104 wide is 59 high, and 6
// above and 6 below make 71.
constexpr int kAlertRow = 76;
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);

class StaleBox : public QWidget {
 public:
  explicit StaleBox(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->addWidget(new ui::TextBlock(QStringLiteral("New alerts are not arriving. The station keeps trying."),
                                     ui::T::body(kLightRed), this));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A pen one pixel wide is centred on the path, so the inset of half a pixel keeps the outline
    // inside the widget and crisp.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, ui::pal::withOpacity(ui::pal::error, 0.12));
    p.setPen(QPen(ui::pal::withOpacity(ui::pal::error, 0.4), 1));
    p.drawPath(path);
  }
};

class Panel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ui::pal::surface);
    // Drawn after the surface, which would otherwise cover this line at the left edge.
    p.fillRect(QRect(0, 0, 1, height()), ui::pal::border);
  }
};

}  // namespace

// The feed is borrowed and used without a null check here and in each rebuild, so it has to stay
// alive as long as the panel is in use. nameOf is called unchecked for alert rows too, while
// showAlert and close may be empty.
AlertsPanel::AlertsPanel(AlertFeed* feed, NameOf nameOf, ShowAlert showAlert, std::function<void()> close,
                         QWidget* parent)
    : QWidget(parent),
      feed_(feed),
      nameOf_(std::move(nameOf)),
      showAlert_(std::move(showAlert)),
      close_(std::move(close)) {
  setFixedWidth(kWidth);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* panel = new Panel(this);
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(16, 14, 12, 8);
  column->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->setSpacing(4);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(new ui::TextLine(QStringLiteral("Alerts"), ui::T::title(), panel));
  titles->addWidget(
      new ui::TextLine(QStringLiteral("Newest first. Click one to see what was detected."), ui::T::caption(), panel));
  header->addLayout(titles, 1);
  // The callbacks below hold this guarded pointer, which turns null when the panel is destroyed,
  // so a callback that runs afterwards does nothing.
  QPointer<AlertsPanel> self(this);
  // Icon and tooltip stay empty here because rebuild() sets them from the feed's mute state.
  sound_ = new ui::BarButton({QString(),
                              QString(),
                              {},
                              false,
                              {},
                              [self] {
                                if (self) self->feed_->setMuted(!self->feed_->muted());
                              }},
                             panel);
  header->addWidget(sound_, 0, Qt::AlignTop);
  header->addWidget(new ui::BarButton({ui::icon::close,
                                       QStringLiteral("Close"),
                                       {},
                                       false,
                                       {},
                                       [self] {
                                         if (self && self->close_) self->close_();
                                       }},
                                      panel),
                    0, Qt::AlignTop);
  column->addLayout(header);

  stale_ = new StaleBox(panel);
  column->addWidget(stale_);
  chipsHolder_ = new QWidget(panel);
  new ui::FlowLayout(chipsHolder_, 6, 6);
  column->addWidget(chipsHolder_);
  // Starts with no rows and no callbacks; rebuild() hands over the real ones.
  list_ = new ui::LazyList(0, {}, {}, panel);
  column->addWidget(list_, 1);
  empty_ = new ui::TextLine(QString(), ui::T::body(ui::pal::textDim), panel, Qt::AlignHCenter);
  column->addWidget(empty_, 0, Qt::AlignCenter);
  column->addStretch(0);

  // Later changes come by signal; the direct call after it shows what the feed already holds.
  connect(feed_, &AlertFeed::changed, this, &AlertsPanel::rebuild);
  rebuild();
}

// Counts by a linear search, which is enough because alertGroup() gives at most six names.
std::vector<AlertsPanel::Counts> AlertsPanel::chipOrder(const QList<VavivizAlert>& alerts) {
  std::vector<Counts> counts;
  for (const VavivizAlert& a : alerts) {
    const QString group = alertGroup(a.rawLabel());
    auto it = std::find_if(counts.begin(), counts.end(), [&](const Counts& c) { return c.group == group; });
    if (it == counts.end())
      counts.push_back({group, 1});
    else
      ++it->count;
  }
  // Stability is what keeps ties in the order met. Labels vehicle, person, person, animal give
  // Vehicles 1, People 2, Animals 1, and after sorting People 2, Vehicles 1, Animals 1.
  std::stable_sort(counts.begin(), counts.end(), [](const Counts& a, const Counts& b) { return a.count > b.count; });
  return counts;
}

std::vector<AlertsPanel::Row> AlertsPanel::rows(const QList<VavivizAlert>& alerts, const std::optional<QString>& group,
                                                const QDateTime& now) {
  std::vector<Row> out;
  QString lastDay;
  for (const VavivizAlert& a : alerts) {
    // Filtered before the day is looked at, so a day without an alert of the group gets no header.
    if (group && alertGroup(a.rawLabel()) != *group) continue;
    const QString day = alertDay(a.time(), now);
    // Compares with the previous shown alert only, so the alerts must come ordered by time or a
    // day would get a second header. Two alerts of today and one of yesterday give five rows:
    // Today, a, b, Yesterday, c.
    if (out.empty() || day != lastDay) out.emplace_back(day);
    lastDay = day;
    out.emplace_back(a);
  }
  return out;
}

// No value means all groups. The rebuild clears the choice again if no alert belongs to that
// group.
void AlertsPanel::select(const std::optional<QString>& group) {
  selected_ = group;
  rebuild();
}

// isHidden() asks for the box's own flag, so the answer holds even while the panel itself is not
// on screen.
bool AlertsPanel::staleShown() const { return !stale_->isHidden(); }

QString AlertsPanel::emptyText() const { return empty_->isHidden() ? QString() : empty_->text(); }

void AlertsPanel::rebuild() {
  const bool muted = feed_->muted();
  sound_->setIcon(muted ? QStringLiteral("volume_off") : QStringLiteral("volume_up"));
  sound_->setTooltip(muted ? QStringLiteral("The arrival sound is off. Turn it on")
                           : QStringLiteral("The arrival sound is on. Turn it off"));
  sound_->setActive(muted);
  stale_->setVisible(feed_->health() == FeedHealth::stale);

  const QList<VavivizAlert>& alerts = feed_->alerts();
  const std::vector<Counts> counts = chipOrder(alerts);
  // Done before the chips and rows are made, so both follow the same selection. Keeping a vanished
  // group would leave an empty list with no chip lit.
  if (selected_ && std::none_of(counts.begin(), counts.end(), [&](const Counts& c) { return c.group == *selected_; }))
    selected_.reset();

  // The chips as they would be built; the ones on screen stay when they say the same.
  std::vector<std::pair<QString, std::optional<QString>>> wanted;
  // With a single group a filter would change nothing, so no chips are wanted and their holder is
  // hidden. Three people and two vehicles give "All 5", "People 3" and "Vehicles 2".
  if (counts.size() >= 2) {
    wanted.emplace_back(QStringLiteral("All %1").arg(alerts.size()), std::nullopt);
    for (const Counts& c : counts) wanted.emplace_back(QStringLiteral("%1 %2").arg(c.group).arg(c.count), c.group);
  }
  // The form with both ends is also false when the lengths differ. An empty selection equals the
  // empty group of the "All" chip, which is how that one counts as selected.
  const bool sameChips = std::equal(
      chips_.begin(), chips_.end(), wanted.begin(), wanted.end(), [this](const ui::Chip* chip, const auto& want) {
        return chip->text() == want.first && chip->selected() == (selected_ == want.second);
      });
  if (!sameChips) {
    // A chip's own click can lead here through select(), so its callback may still be running; a
    // plain delete would destroy it underneath.
    for (ui::Chip* c : chips_) ui::discard(c);
    chips_.clear();
    // takeAt() hands the item to the caller, who must delete it. That leaves the widget alone,
    // which is why the chips are discarded separately.
    QLayout* flow = chipsHolder_->layout();
    while (QLayoutItem* item = flow->takeAt(0)) delete item;
    QPointer<AlertsPanel> self(this);
    for (const auto& [text, group] : wanted) {
      // The callback copies the group because wanted is gone once the rebuild ends.
      auto* c = new ui::Chip(
          text, selected_ == group,
          [self, group] {
            if (self) self->select(group);
          },
          chipsHolder_);
      flow->addWidget(c);
      // At once: a layout shows an added widget only once the event loop comes round again.
      c->show();
      chips_.push_back(c);
    }
    flow->activate();
  }
  chipsHolder_->setVisible(!chips_.empty());

  // The feed's moment, not the clock's: the viewer and the banners word their ages against it too.
  now_ = feed_->changedAt();
  rows_ = rows(alerts, selected_, now_);
  // Rows that show the same as before are kept, with their pictures: a notification of the feed
  // (one every poll) only rewords them.
  list_->reset(
      int(rows_.size()),
      [this](int i) { return std::holds_alternative<QString>(rows_[size_t(i)]) ? kHeaderRow : kAlertRow; },
      [this](int i) { return buildRow(i); }, [this](int i) { return rowKey(rows_[size_t(i)]); });
  // A kept row still shows its old age, so the alert rows already built are worded again. Headers
  // need no such step: their words are in the key, and "day Today" turning into "day Yesterday"
  // makes a new row.
  for (int i = 0; i < list_->count(); ++i)
    if (QWidget* built = list_->rowAt(i); built && std::holds_alternative<VavivizAlert>(rows_[size_t(i)]))
      reword(built, std::get<VavivizAlert>(rows_[size_t(i)]));
  list_->setVisible(!rows_.empty());
  empty_->setText(feed_->health() == FeedHealth::starting ? QStringLiteral("Reading alerts…")
                                                          : QStringLiteral("No alerts yet"));
  empty_->setVisible(rows_.empty());
}

// Covers what a built row cannot change later: the label, the picture and the alert its click
// hands over. The camera's name and the age are left out because reword() renews them.
QString AlertsPanel::rowKey(const Row& row) {
  if (const QString* day = std::get_if<QString>(&row)) return QStringLiteral("day ") + *day;
  const VavivizAlert& a = std::get<VavivizAlert>(row);
  return QStringList{QStringLiteral("alert"),
                     a.id(),
                     a.rawLabel(),
                     a.cameraKey(),
                     a.time().toString(Qt::ISODateWithMs),
                     a.pictureUrl().value_or(QString()),
                     a.videoUrl().value_or(QString())}
      .join(QLatin1Char('\n'));
}

// Finds the two lines by the object names buildRow() gives them, so a name changed in one place
// only would leave the text as it was. The search goes through all depths, which lets it serve
// both the bare content and the finished row.
void AlertsPanel::reword(QWidget* row, const VavivizAlert& alert) const {
  if (auto* camera = row->findChild<ui::TextLine*>(QStringLiteral("camera")))
    camera->setText(nameOf_(alert.cameraKey()).value_or(QStringLiteral("Unknown camera")));
  if (auto* when = row->findChild<ui::TextLine*>(QStringLiteral("when")))
    when->setText(_clock(alert.time()) + QStringLiteral(" · ") + timeAgo(alert.time(), now_));
}

QWidget* AlertsPanel::buildRow(int index) {
  const Row& row = rows_[size_t(index)];
  if (const QString* day = std::get_if<QString>(&row)) {
    auto* header = new ui::TextLine(day->toUpper(), ui::T::eyebrow(ui::pal::textSecondary));
    header->setContentsMargins(4, 10, 0, 0);
    return header;
  }
  const VavivizAlert& alert = std::get<VavivizAlert>(row);
  const AlertLook look = alertLook(alert.rawLabel());
  auto* content = new QWidget;
  auto* line = new QHBoxLayout(content);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  line->addWidget(new _Still(alert, 104, content), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* what = new QHBoxLayout;
  what->setSpacing(6);
  what->addWidget(new ui::IconView(look.icon, look.colour, 15, content));
  what->addWidget(new ui::TextLine(alert.label(), ui::T::body().withWeight(600), content), 1);
  column->addLayout(what);
  // Left empty, like the time below: reword() fills both, so a new row and a kept one are worded
  // by the same code.
  auto* camera = new ui::TextLine(QString(), ui::T::body(ui::pal::textSecondary), content);
  camera->setObjectName(QStringLiteral("camera"));
  column->addWidget(camera);
  auto* when = new ui::TextLine(QString(), ui::T::caption(), content);
  when->setObjectName(QStringLiteral("when"));
  column->addWidget(when);
  line->addLayout(column, 1);
  reword(content, alert);
  QPointer<AlertsPanel> self(this);
  // The alert is captured by copy, since a kept row outlives the rows_ it was built from.
  return new ui::HoverRow(content, {[self, alert] {
                                      if (self && self->showAlert_) self->showAlert_(alert);
                                    },
                                    {},
                                    false,
                                    QMargins(4, 6, 4, 6)});
}
