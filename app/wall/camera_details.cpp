/*
 * Turns what is known of a camera into label and value rows on a dark card, and builds the titled
 * groups and dividers of the bar. detailRows chooses and words the rows; the CameraDetails
 * constructor calls it once and makes a line of widgets for each. The card has no way to take new
 * values, so fresh facts need a new card. paintCardPlate draws inside the widget's own rectangle,
 * shadow included, so its users must keep their contents clear of that margin.
 */
#include "app/wall/camera_details.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/one_decimal.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

QList<QPair<QString, QString>> detailRows(const Camera& camera, const std::optional<TileStatus>& status,
                                          const CameraInfo& info) {
  QList<QPair<QString, QString>> rows;
  rows.append({QStringLiteral("Serial"), camera.serial()});
  // Both sizes must be known and the width above zero. 1920 by 1080 at 15 gives "1920 × 1080 · 15
  // fps"; without a rate the last part is left out.
  if (status && status->width && status->height && *status->width > 0) {
    QString picture = QStringLiteral("%1 × %2").arg(*status->width).arg(*status->height);
    if (status->fps) picture += QStringLiteral(" · ") + ui::wholeNumber(*status->fps) + QStringLiteral(" fps");
    rows.append({QStringLiteral("Picture"), picture});
  }
  if (status && status->kbps) {
    const double kbps = *status->kbps;
    // The unit changes at 1000: 2500 is shown as 2.5 Mbit/s, while 999 stays in kbit/s.
    rows.append({QStringLiteral("Stream"), kbps >= 1000 ? ui::oneDecimal(kbps / 1000) + QStringLiteral(" Mbit/s")
                                                        : ui::wholeNumber(kbps) + QStringLiteral(" kbit/s")});
  }
  if (const auto card = cardWords(info)) rows.append({QStringLiteral("Memory card"), *card});
  if (const auto battery = batteryWords(info)) rows.append({QStringLiteral("Battery"), *battery});
  if (info.contains(QStringLiteral("viewers")))
    rows.append({QStringLiteral("Watching now"), info.value(QStringLiteral("viewers"))});
  if (info.contains(QStringLiteral("firmware")))
    rows.append({QStringLiteral("Firmware"), info.value(QStringLiteral("firmware"))});
  return rows;
}

void paintCardPlate(QWidget* widget, qreal radius) {
  QPainter p(widget);
  p.setRenderHint(QPainter::Antialiasing);
  // The widget is larger than the plate: 6 at each side, 2 above and 10 below leave room for the
  // shadow, which falls downwards.
  const QRectF plate = QRectF(widget->rect()).adjusted(6, 2, -6, -10);
  ui::drawShadow(p, plate, radius, QColor(0, 0, 0, 110), 4, 8);
  QPainterPath path;
  // Half a pixel inwards puts the 1 wide border on whole pixels instead of smearing it over two.
  path.addRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  p.fillPath(path, QColor::fromRgba(0xF20A0D12));
  p.setPen(QPen(ui::pal::border, 1));
  p.drawPath(path);
}

CameraDetails::CameraDetails(const Camera& camera, const std::optional<TileStatus>& status, const CameraInfo& info,
                             QWidget* parent)
    : QWidget(parent), rows_(detailRows(camera, status, info)) {
  setObjectName(QStringLiteral("cameraDetails"));
  setFixedWidth(kWidth + 12);
  auto* column = new QVBoxLayout(this);
  // In each sum the first number is the plate's inset from paintCardPlate, the second the padding
  // inside it; change them together.
  column->setContentsMargins(6 + 16, 2 + 14, 6 + 16, 10 + 14);
  column->setSpacing(6);
  auto* name = new ui::TextLine(camera.name(), ui::T::title(ui::pal::text), this);
  name->setObjectName(QStringLiteral("detailsName"));
  column->addWidget(name);
  for (const auto& [label, value] : rows_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* key = new ui::TextLine(label, ui::T::caption(ui::pal::textSecondary), this);
    // One width for every label lines the values up: 332 less two margins of 22 and these 104
    // leaves 184 for a value, which wraps.
    key->setFixedWidth(104);
    row->addWidget(key, 0, Qt::AlignTop);
    auto* shown = new ui::TextBlock(value, ui::T::mono(ui::pal::text, 11), this, true);
    shown->setWordWrap(true);
    shown->setObjectName(QStringLiteral("detail:") + label);
    row->addWidget(shown, 1);
    column->addLayout(row);
  }
}

void CameraDetails::paintEvent(QPaintEvent*) { paintCardPlate(this); }

_Group::_Group(const QString& title, const QList<QWidget*>& children, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  column->addStretch(1);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  title_->setText(title);
  title_->setObjectName(QStringLiteral("groupTitle"));
  const ui::TextStyle style = ui::T::eyebrow(ui::pal::textDim).withSize(9.5);
  title_->setFont(style.font);
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, style.colour);
  title_->setPalette(palette);
  column->addWidget(title_, 0, Qt::AlignLeft);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  for (QWidget* child : children) {
    // The group becomes the owner of the controls handed in, and they are deleted with it.
    child->setParent(this);
    row->addWidget(child, 0, Qt::AlignVCenter);
  }
  column->addLayout(row);
  column->addStretch(1);
}

void _Group::setTitle(const QString& title) { title_->setText(title); }

void _Group::reserveTitles(const QStringList& titles) {
  int widest = 0;
  // Measured in the title's own font, so the controls beside the group stay put when its title
  // changes. Titles 40 and 52 wide reserve 53.
  for (const QString& title : titles) widest = std::max(widest, title_->fontMetrics().horizontalAdvance(title));
  title_->setMinimumWidth(widest + 1);
}
QString _Group::title() const { return title_->text(); }

_GroupDivider::_GroupDivider(QWidget* parent) : QWidget(parent) { setFixedSize(17, 44); }

void _GroupDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRectF(8, 0, 1, height()), ui::pal::rule);
}
