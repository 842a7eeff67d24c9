#include "app/ui/vaviviz_page.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {

// Lays its items left to right and wraps to a new line when the width runs out.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~FlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    QSize s;
    for (auto* item : items_) s = s.expandedTo(item->minimumSize());
    return s;
  }
  void setGeometry(const QRect& r) override {
    QLayout::setGeometry(r);
    place(r, true);
  }

 private:
  int place(const QRect& r, bool apply) const {
    int x = r.x(), y = r.y(), lineHeight = 0;
    for (auto* item : items_) {
      const QSize s = item->sizeHint();
      if (x + s.width() > r.right() + 1 && lineHeight > 0) {
        x = r.x();
        y += lineHeight + gap_;
        lineHeight = 0;
      }
      if (apply) item->setGeometry(QRect(QPoint(x, y), s));
      x += s.width() + gap_;
      lineHeight = qMax(lineHeight, s.height());
    }
    return y + lineHeight - r.y();
  }
  QList<QLayoutItem*> items_;
  int gap_;
};

class PageHeading : public QWidget {
 public:
  PageHeading(QString icon, QString title, QString subtitle, QWidget* parent)
      : QWidget(parent), icon_(std::move(icon)), title_(std::move(title)), subtitle_(std::move(subtitle)) {
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF square(0, (height() - 38) / 2.0, 38, 38);
    QPainterPath path;
    path.addRoundedRect(square, 10, 10);
    p.fillPath(path, pal::accentTint);
    drawIcon(p, square, icon_, pal::accentLight, 20);
    const TextStyle t = T::display().withSize(22);
    const TextStyle s = T::body(pal::textSecondary);
    const qreal x = 38 + 14;
    const qreal th = QFontMetricsF(t.font).height();
    const qreal sh = s.lineSpacing();
    const qreal top = (height() - th - sh) / 2;
    drawText(p, QRectF(x, top, width() - x, th), t, title_, Qt::AlignLeft | Qt::AlignVCenter);
    drawText(p, QRectF(x, top + th, width() - x, sh), s, subtitle_, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString icon_, title_, subtitle_;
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
  header->addWidget(new PageHeading(icon, title, subtitle, this), 1);
  for (QWidget* a : actions) header->addWidget(a, 0, Qt::AlignVCenter);
  column->addLayout(header);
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
  if (body_) column->addWidget(body_, 1);
  else column->addStretch(1);
}

void VavivizPage::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), pal::windowBackground); }

}  // namespace ui
