/*
 * Puts styled text on screen in two ways. The single-line widget measures itself with textSize and
 * paints with drawText, while the wrapping one copies the style's font and colour into a QLabel
 * and leaves layout to Qt. The free function prepares text before it is handed to a wrapping
 * widget.
 */
#include "app/ui/text_line.h"

#include <QPainter>

#include "app/ui/paint.h"

namespace ui {

TextLine::TextLine(QString text, TextStyle style, QWidget* parent, int alignment)
    : QWidget(parent), text_(std::move(text)), style_(std::move(style)), alignment_(alignment) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TextLine::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QSize TextLine::sizeHint() const {
  const QSizeF s = textSize(style_, text_);
  // One spare pixel is added after rounding up: a text 40.2 wide asks for 42.
  return {int(std::ceil(s.width())) + 1, int(std::ceil(s.height()))};
}

// Zero width lets a layout squeeze the line, while its height stays whole.
QSize TextLine::minimumSizeHint() const { return {0, sizeHint().height()}; }

void TextLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawText(p, QRectF(rect()), style_, text_, alignment_ | Qt::AlignVCenter);
}

TextBlock::TextBlock(const QString& text, const TextStyle& style, QWidget* parent, bool selectable,
                     Qt::Alignment alignment)
    : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setWordWrap(true);
  setFont(style.font);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, style.colour);
  pal.setColor(QPalette::Text, style.colour);
  setPalette(pal);
  setAlignment(alignment | Qt::AlignTop);
  if (selectable) setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void TextBlock::fixWidth(int width) {
  setFixedWidth(width);
  // Both sides are now fixed, so a later change of text or font needs another call.
  setFixedHeight(heightForWidth(width));
}

QString keepQuotedWhole(const QString& text) {
  QString out = text;
  bool quoted = false;
  for (QChar& c : out) {
    // Each quote flips the state, so an unpaired one makes every later space non-breaking up to
    // the next quote or the end.
    if (c == u'"')
      quoted = !quoted;
    else if (quoted && c == u' ')
      c = QChar(0x00A0);
  }
  return out;
}

}  // namespace ui
