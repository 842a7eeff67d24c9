/*
 * Builds the widgets for one conversation turn, all in the constructor: a question returns early
 * with just its bubble, anything else gets a column of text, pictures and a save button. A click
 * on a picture travels from the thumb's release handler through a stored closure to the caller's
 * onEvidence, carrying its own copy of the evidence. The view keeps no fields and cannot be
 * updated, so a changed turn needs a new view.
 */
#include "app/nerin/nerin_turn_view.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/bar_button.h"
#include "app/ui/flow_layout.h"
#include "app/ui/markdown_lite.h"
#include "app/ui/net_picture.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

const QColor kErrorText = QColor::fromRgba(0xFFFCA5A5);

class QuestionBubble : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1 px outline inside the widget: at width 100 the path runs
    // from 0.5 to 99.5 and the stroke covers 0 to 100, so no edge is cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, ui::pal::accentTint);
    p.setPen(QPen(ui::pal::withOpacity(ui::pal::accent, 0.35), 1));
    p.drawPath(path);
  }
};

// The time in white mono digits on translucent black, over the picture's lower left corner.
class TimeBadge : public QWidget {
 public:
  TimeBadge(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    // Measures the member, since the parameter has already been moved from. The size is set once
    // because the text does not change later.
    const QSizeF s = ui::textSize(style(), text_);
    setFixedSize(int(s.width()) + 10, int(s.height()) + 2);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    p.fillPath(path, QColor(0, 0, 0, 150));
    ui::drawText(p, QRectF(rect()), style(), text_, Qt::AlignCenter, false);
  }

 private:
  static ui::TextStyle style() { return ui::T::mono(Qt::white, 10); }
  QString text_;
};

}  // namespace

// The time is shown in this PC's zone, whatever zone the evidence carries. An empty result also
// means no badge and no time in the tooltip.
QString EvidenceThumb::timeText(const NerinEvidence& e) {
  if (!e.at) return QString();
  const QTime t = e.at->toLocalTime().time();
  return ui::_two(t.hour()) + ':' + ui::_two(t.minute());
}

QString EvidenceThumb::tooltipText(const NerinEvidence& e) {
  QStringList parts;
  for (const QString& part : {e.camera, e.label, timeText(e)})
    if (!part.isEmpty()) parts << part;
  return parts.join(QStringLiteral(" · "));
}

EvidenceThumb::EvidenceThumb(const NerinEvidence& evidence, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  setFixedWidth(kWidth);
  // 16:9 from the fixed width: 116 * 9 / 16 = 65.25, rounded to 65.
  const int pictureHeight = qRound(kWidth * 9.0 / 16.0);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  ui::NetPicture::Options options;
  options.fit = ui::NetPicture::Fit::cover;
  options.background = QColor::fromRgba(0xFF10151C);
  options.radius = 6;
  picture_ = new ui::NetPicture(options, this);
  picture_->setFixedSize(kWidth, pictureHeight);
  // Lets presses on the picture, and on the badge inside it, reach the thumb, whose own handlers
  // decide what counts as a click.
  picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
  picture_->setSource(evidence.picture);
  const QString time = timeText(evidence);
  if (!time.isEmpty()) {
    auto* badge = new TimeBadge(time, picture_);
    // Leaves 4 px to the left and below: a badge 14 high in a picture 65 high sits at y = 47.
    badge->move(4, pictureHeight - badge->height() - 4);
  }
  column->addWidget(picture_);
  column->addWidget(new ui::TextLine(evidence.camera, ui::T::caption(ui::pal::textSecondary), this));
  setToolTip(tooltipText(evidence));
  setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void EvidenceThumb::mousePressEvent(QMouseEvent* e) { pressed_ = e->button() == Qt::LeftButton; }

// A click needs a left press here and a release still inside. The thumb holds the mouse after a
// press, so a release outside arrives too and must be ruled out by position.
void EvidenceThumb::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pressed_ && rect().contains(e->position().toPoint());
  pressed_ = false;
  if (click && onTap_) onTap_();
}

NerinTurnView::NerinTurnView(const NerinTurn& turn, std::function<void(const NerinEvidence&)> onEvidence,
                             std::function<void()> onSave, QWidget* parent)
    : QWidget(parent) {
  if (turn.isQuestion) {
    auto* row = new QHBoxLayout(this);
    // The left margin keeps even a long question from filling the row, and the stretch pushes a
    // short one to the right.
    row->setContentsMargins(80, 0, 0, 0);
    row->addStretch(1);
    auto* bubble = new QuestionBubble(this);
    bubble->setObjectName(QStringLiteral("question"));
    auto* inner = new QVBoxLayout(bubble);
    inner->setContentsMargins(14, 10, 14, 10);
    inner->addWidget(new ui::TextBlock(turn.text, ui::T::body(), bubble, true));
    row->addWidget(bubble);
    return;
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* text = new ui::MarkdownLite(turn.text, turn.isError ? kErrorText : ui::pal::text, this);
  text->setObjectName(QStringLiteral("answer"));
  column->addWidget(text);
  if (!turn.evidence.isEmpty()) {
    column->addWidget(
        new ui::TextLine(QStringLiteral("PICTURES NERIN USED · CLICK TO ENLARGE"), ui::T::eyebrow(), this));
    auto* thumbs = new QWidget(this);
    auto* flow = new ui::FlowLayout(thumbs, 8, 8);
    for (int i = 0; i < turn.evidence.size() && i < kMostThumbs; ++i) {
      const NerinEvidence e = turn.evidence[i];
      std::function<void()> tap;
      // Captures copies, as the click comes long after the constructor's references may be gone.
      // Without a picture or a handler, tap stays empty and the thumb is not clickable.
      if (!e.picture.isEmpty() && onEvidence) tap = [onEvidence, e] { onEvidence(e); };
      flow->addWidget(new EvidenceThumb(e, tap, thumbs));
    }
    column->addWidget(thumbs);
  }
  if (!turn.isError && onSave) {
    auto* save = new ui::BarButton({QStringLiteral("save_alt"),
                                    QStringLiteral("Save this answer as a text file, to print or send"),
                                    QStringLiteral("Save as a file"),
                                    false,
                                    {},
                                    onSave},
                                   this);
    column->addWidget(save, 0, Qt::AlignLeft);
  }
}
