/*
 * Builds a page as a column without gaps: header row, optional filter row, one-pixel rule, then
 * the body. The constructor does all the assembly, and the order in which it adds things is their
 * order on screen. Widgets passed in become children of the page or of its filter holder through
 * the layouts, so they are destroyed with it. The background, rule and icon square are painted
 * directly in colours from the palette header.
 */
#include "app/ui/vaviviz_page.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/flow_layout.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {

// The page's icon beside its title and subtitle. The subtitle wraps, so a narrow page (a small
// screen, or the alerts panel open beside it) still shows its whole sentence.
class PageHeading : public QWidget {
 public:
  PageHeading(QString icon, const QString& title, const QString& subtitle, QWidget* parent)
      : QWidget(parent), icon_(std::move(icon)) {
    setMinimumHeight(44);
    auto* row = new QHBoxLayout(this);
    // The icon is painted, not laid out, so the left margin keeps its place free: 38 + 14 = 52
    // pixels.
    row->setContentsMargins(kIcon + 14, 0, 0, 0);
    auto* words = new QVBoxLayout;
    words->setSpacing(0);
    words->addWidget(new TextLine(title, T::display().withSize(22), this));
    if (!subtitle.isEmpty()) words->addWidget(new TextBlock(subtitle, T::body(pal::textSecondary), this));
    row->addLayout(words, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Centres the square vertically: at the minimum height of 44 it starts at 3. A wrapped
    // subtitle makes the heading taller and the icon moves down with its middle.
    const QRectF square(0, (height() - kIcon) / 2.0, kIcon, kIcon);
    QPainterPath path;
    path.addRoundedRect(square, 10, 10);
    p.fillPath(path, pal::accentTint);
    drawIcon(p, square, icon_, pal::accentLight, 20);
  }

 private:
  static constexpr int kIcon = 38;
  QString icon_;
};

class Rule : public QWidget {
 public:
  explicit Rule(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), pal::rule); }
};

}  // namespace

VavivizPage::VavivizPage(const QString& icon, const QString& title, const QString& subtitle, QList<QWidget*> actions,
                         QList<QWidget*> filters, QWidget* body, QWidget* parent)
    : QWidget(parent), body_(body) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(24, 18, 24, 16);
  header->setSpacing(8);
  // The stretch of 1 gives the heading all the spare width, which pushes the actions to the right
  // edge at their own size.
  header->addWidget(new PageHeading(icon, title, subtitle, this), 1);
  for (QWidget* a : actions) header->addWidget(a, 0, Qt::AlignVCenter);
  column->addLayout(header);
  // Without filters neither the holder nor its 14-pixel bottom margin is made, so the rule sits
  // right under the header.
  if (!filters.isEmpty()) {
    auto* holder = new QWidget(this);
    auto* flow = new FlowLayout(holder, 8);
    for (QWidget* f : filters) flow->addWidget(f);
    auto* pad = new QHBoxLayout;
    pad->setContentsMargins(24, 0, 24, 14);
    pad->addWidget(holder);
    column->addLayout(pad);
  }
  column->addWidget(new Rule(this));
  // A null body is allowed: the stretch then takes up the remaining height and keeps the header at
  // the top, and body() returns null.
  if (body_)
    column->addWidget(body_, 1);
  else
    column->addStretch(1);
}

void VavivizPage::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), pal::windowBackground); }

}  // namespace ui
