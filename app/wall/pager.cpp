/*
 * Builds the bar's paging controls and the button for the automatic tour, and keeps both in step
 * with a WallController. The static functions only turn numbers and names into words; refresh()
 * reads the controller and puts those words, and the handlers for the present page, into widgets
 * made once in the constructor. A click only calls the controller, so the controls change when
 * refresh() runs next. The pager refreshes its tour button itself, as long as there is more than
 * one page.
 */
#include "app/wall/pager.h"

#include <QHBoxLayout>
#include <QPointer>

#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/icons.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/wall/wall_controller.h"

namespace {
// The leading FF is the alpha byte, so the colour is opaque.
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
// Seconds per page, in the order in which clicks go through them; 0 is off. next() has the count
// of 4 written out, so a step added here needs a change there.
constexpr int kSteps[] = {0, 15, 30, 60};
}  // namespace

// ---- _TourButton ----------------------------------------------------------------------------

int _TourButton::next(int seconds) {
  // The remainder closes the circle: 0 gives 15, and 60, at index 3, gives index 4 % 4 = 0, which
  // is off.
  for (int i = 0; i < 4; ++i)
    if (kSteps[i] == seconds) return kSteps[(i + 1) % 4];
  // A time that is not one of the steps, such as 20, goes to off, and the next click starts the
  // circle again.
  return 0;
}

QString _TourButton::words(int seconds) {
  if (seconds == 60) return QStringLiteral("1 minute");
  if (seconds == 0) return QStringLiteral("off");
  return QString::number(seconds) + QStringLiteral(" seconds");
}

QString _TourButton::label(int seconds, bool wide) {
  if (seconds != 0)
    return QStringLiteral("Tour ") + (seconds == 60 ? QStringLiteral("1 min") : QString::number(seconds) + " s");
  // Off in a narrow bar, the button has no label and shows its icon alone. A running tour keeps
  // its time in both widths, as "Tour 15 s" or "Tour 1 min".
  return wide ? QStringLiteral("Tour") : QString();
}

QString _TourButton::tooltip(int seconds) {
  // Names the present step and the one a click leads to: at 30 it ends in "Click for 1 minute", at
  // 60 in "Click for off".
  if (seconds != 0)
    return QStringLiteral("Tour is on: a new page every ") + words(seconds) +
           QStringLiteral(". It waits while a camera is selected. Click for ") + words(next(seconds));
  return QStringLiteral(
             "Tour: the wall turns its own pages, so every camera passes in front of you. Click for every ") +
         words(next(seconds));
}

_TourButton::_TourButton(WallController* wall, bool wide, QWidget* parent) : QWidget(parent), wall_(wall) {
  setObjectName(QStringLiteral("tourButton"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  QPointer<WallController> model(wall);
  button_ = new ui::BarButton({QStringLiteral("autorenew"),
                               {},
                               {},
                               false,
                               {},
                               [model] {
                                 // The tour is read when the click comes, not when the button is
                                 // made, so each click goes on from the step then in force.
                                 if (model) spawn(model->setTour(next(model->tour())));
                               }},
                              this);
  row->addWidget(button_);
  refresh(wide);
}

void _TourButton::refresh(bool wide) {
  const int t = wall_->tour();
  // Label and active state are set only when they differ, as refresh() may run with nothing
  // changed for this button.
  if (button_->label() != label(t, wide)) button_->setLabel(label(t, wide));
  button_->setTooltip(tooltip(t));
  if (button_->active() != (t > 0)) button_->setActive(t > 0);
}

// ---- _Pager ---------------------------------------------------------------------------------

QString _Pager::label(int page, int pages, bool wide, bool enlarged) {
  // Pages count from 0 in the code and from 1 on the screen: page 0 of 3 reads "Page 1 of 3" in a
  // wide bar and "1 of 3" in a narrow one.
  const QString word = enlarged ? QStringLiteral("Camera ") : QStringLiteral("Page ");
  return (wide ? word : QString()) + QString::number(page + 1) + QStringLiteral(" of ") + QString::number(pages);
}

QString _Pager::labelTooltip(int page, int pages, bool enlarged) {
  if (enlarged)
    return QStringLiteral("One camera is shown large: camera ") + QString::number(page + 1) + QStringLiteral(" of ") +
           QString::number(pages) + QStringLiteral(".\nEsc goes back to the wall of cameras.");
  return QStringLiteral("The site has more cameras than the wall shows at once.\nThis is page ") +
         QString::number(page + 1) + QStringLiteral(" of ") + QString::number(pages) + '.';
}

QString _Pager::previousTooltip(bool enlarged) {
  return enlarged ? QStringLiteral("The camera before this one (Page Up)")
                  : QStringLiteral("The cameras before these (Page Up)");
}

QString _Pager::nextTooltip(bool enlarged) {
  return enlarged ? QStringLiteral("The camera after this one (Page Down)")
                  : QStringLiteral("The cameras after these (Page Down)");
}

QString _Pager::troubleLabel(int count, bool enlarged) {
  return QString::number(count) +
         (enlarged ? QStringLiteral(" offline, not shown") : QStringLiteral(" offline on other pages"));
}

QString _Pager::troubleTooltip(const QStringList& names, bool enlarged) {
  // At most ten names are listed, and the rest are counted: 13 names give ten lines and "and 3
  // more". mid() copes with a shorter list.
  QString text = (enlarged ? QStringLiteral("Offline, not shown while one camera is enlarged:\n")
                           : QStringLiteral("Not on this page and offline:\n")) +
                 names.mid(0, 10).join('\n');
  if (names.size() > 10)
    text += QStringLiteral("\nand ") + QString::number(names.size() - 10) + QStringLiteral(" more");
  return text + QStringLiteral("\n\nClick to go to the first");
}

_Pager::_Pager(WallController* wall, bool wide, QWidget* parent) : QWidget(parent), wall_(wall) {
  setObjectName(QStringLiteral("pager"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The controls sit in a row of their own so that refresh() can shrink them to nothing while the
  // pager itself stays as it is.
  row_ = new QWidget(this);
  outer->addWidget(row_);
  auto* row = new QHBoxLayout(row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  QPointer<WallController> model(wall);
  trouble_ = new ui::BarButton({ui::icon::error,
                                {},
                                {},
                                false,
                                kLightRed,
                                [model] {
                                  if (!model) return;
                                  // Asked again at the click, because the cameras may have changed
                                  // since the label was written. With none left offline the click
                                  // does nothing.
                                  const auto off = model->troubleOffPage();
                                  if (!off.isEmpty()) model->reveal(off.first());
                                }},
                               row_);
  trouble_->setObjectName(QStringLiteral("troubleOffPage"));
  row->addWidget(trouble_);
  // Made without a handler, as is the next button: where they lead depends on the page, so
  // refresh() sets it.
  previous_ = new ui::BarButton({QStringLiteral("chevron_left"), previousTooltip(false), {}, false, {}, {}}, row_);
  previous_->setObjectName(QStringLiteral("previousPage"));
  row->addWidget(previous_);
  label_ = new ui::TextLine(QString(), ui::T::mono(ui::pal::textSecondary, 12), row_, Qt::AlignCenter);
  label_->setObjectName(QStringLiteral("pageLabel"));
  row->addWidget(label_);
  next_ = new ui::BarButton({QStringLiteral("chevron_right"), nextTooltip(false), {}, false, {}, {}}, row_);
  next_->setObjectName(QStringLiteral("nextPage"));
  row->addWidget(next_);
  tour_ = new _TourButton(wall, wide, row_);
  row->addWidget(tour_);
  row->addWidget(new ui::BarDivider(row_));
  refresh(wide);
}

void _Pager::refresh(bool wide) {
  const int n = wall_->pages();
  // With one page the row stays shown, with no size: shown again, it had Qt ask the X server where
  // the pointer is, inside the layout switch that made more pages.
  paged_ = n > 1;
  if (!paged_) {
    // The controls keep their old texts and handlers while they have no size; the next refresh
    // with several pages renews them before the row gets its size back.
    row_->setMaximumSize(0, 0);
    return;
  }
  const int p = wall_->page();
  // With a camera enlarged the pages stand for single cameras, so the same numbers get other words
  // below.
  const bool enlarged = wall_->zoomedFrom().has_value();
  const QList<Camera> off = wall_->troubleOffPage();
  // Its content is set before it shows.
  trouble_->setVisible(!off.isEmpty());
  if (!off.isEmpty()) {
    QStringList names;
    for (const auto& camera : off) names.append(camera.name());
    if (const QString text = troubleLabel(int(off.size()), enlarged); trouble_->label() != text)
      trouble_->setLabel(text);
    trouble_->setTooltip(troubleTooltip(names, enlarged));
  }
  previous_->setTooltip(previousTooltip(enlarged));
  next_->setTooltip(nextTooltip(enlarged));
  QPointer<WallController> model(wall_);
  // The page is captured by value, so the button leads to the neighbour of the page its tooltip
  // and label were made for. Ends get an empty handler: with 3 pages, page 0 has no previous one
  // and page 2 no next one.
  previous_->setOnPressed(p >= 1 ? std::function<void()>([model, p] {
    if (model) model->goToPage(p - 1);
  })
                                 : std::function<void()>());
  next_->setOnPressed(p < n - 1 ? std::function<void()>([model, p] {
    if (model) model->goToPage(p + 1);
  })
                                : std::function<void()>());
  if (const QString text = label(p, n, wide, enlarged); label_->text() != text) {
    label_->setText(text);
    // Fixed to the new text with 4 to spare, and only when the text changes, so an unchanged label
    // causes no new layout of the bar.
    label_->setFixedWidth(label_->sizeHint().width() + 4);
  }
  if (const QString tip = labelTooltip(p, n, enlarged); label_->toolTip() != tip) label_->setToolTip(tip);
  tour_->refresh(wide);
  // Lifts the limit of zero set for a single page. It comes last, so the row gets room only when
  // its content is up to date.
  row_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}
