#pragma once
// Whether every text of a screen can be read whole: a word-wrapped label that needs more lines
// than its height holds, a one-line label wider than its place, a text widget that sticks out of
// a parent (which cuts it), or two texts drawn over each other.
#include <QFontMetrics>
#include <QFontMetricsF>
#include <cmath>
#include <QLabel>
#include <QList>
#include <QRect>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>

#include "app/ui/chip.h"
#include "app/ui/text_line.h"

namespace text_fit {

struct Text {
  QWidget* widget;
  QString text;
  QFont font;
  int flags;
};

inline QList<Text> _texts(const QWidget* root) {
  QList<Text> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(const_cast<QWidget*>(root)) || w->width() <= 0) continue;
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty() && label->pixmap().isNull())
      out.append(
          {label, label->text(), label->font(), int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0)});
    else if (auto* line = dynamic_cast<ui::TextLine*>(w); line && !line->text().isEmpty())
      out.append({line, line->text(), line->style().font, Qt::AlignLeft});
    else if (auto* chip = dynamic_cast<ui::Chip*>(w); chip && !chip->text().isEmpty())
      out.append({chip, chip->text(), chip->font(), Qt::AlignCenter});
  }
  return out;
}

// One sentence per text that is cut or covered, one a line; empty when every text shows whole.
inline QString cutTexts(const QWidget* root) {
  QStringList cut;
  const QList<Text> texts = _texts(root);
  QList<QRect> placed;
  for (const Text& t : texts) {
    const QString name = '"' + t.text.left(40) + '"';
    const QRect own = t.widget->contentsRect();
    const QFontMetrics metrics(t.font);
    const QRect needed = metrics.boundingRect(QRect(0, 0, own.width(), 100000), t.flags, t.text);
    // A one-line text ends with an ellipsis by design when narrow; it must still be one line high.
    const bool elides = dynamic_cast<ui::TextLine*>(t.widget) || dynamic_cast<ui::Chip*>(t.widget);
    if (needed.height() > own.height() + 1)
      cut << name + QStringLiteral(" needs %1 px of height, has %2").arg(needed.height()).arg(own.height());
    else if (!elides && !(t.flags & Qt::TextWordWrap) && needed.width() > own.width() + 1)
      cut << name + QStringLiteral(" needs %1 px of width, has %2").arg(needed.width()).arg(own.width());
    // Every parent up to the root shows the whole widget.
    QRect inParent = t.widget->geometry();
    for (QWidget* p = t.widget->parentWidget(); p; p = p->parentWidget()) {
      if (!p->rect().contains(inParent)) {
        cut << name + QStringLiteral(" sticks out of its %1").arg(QString::fromLatin1(p->metaObject()->className()));
        break;
      }
      if (p == root) break;
      inParent.translate(p->pos());
    }
    // Where the text is drawn, where no other text may be.
    const QRect ink(t.widget->mapTo(root, own.topLeft()), own.size());
    for (int i = 0; i < placed.size(); ++i)
      if (placed[i].intersects(ink.adjusted(1, 1, -1, -1)))
        cut << name + QStringLiteral(" is drawn over \"%1\"").arg(texts[i].text.left(40));
    placed << ink;
  }
  return cut.join('\n');
}

// One sentence per one-line text (TextLine, Chip) that is shortened with an ellipsis; empty when none is.
inline QString elidedTexts(const QWidget* root) {
  QStringList cut;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(const_cast<QWidget*>(root))) continue;
    QString text;
    QFont font;
    if (auto* line = dynamic_cast<ui::TextLine*>(w)) {
      text = line->text();
      font = line->style().font;
    } else if (auto* chip = dynamic_cast<ui::Chip*>(w)) {
      text = chip->text();
      font = chip->font();
    }
    if (text.isEmpty()) continue;
    const int needed = int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
    if (needed > w->contentsRect().width() + 1)
      cut << '"' + text.left(40) +
                 QStringLiteral("\" needs %1 px of width, has %2").arg(needed).arg(w->contentsRect().width());
  }
  return cut.join('\n');
}

// One sentence per wrapped label whose lines break between a pair of double quotes (a quoted name
// split over two lines); empty when none does.
inline QString splitQuotes(const QWidget* root) {
  QStringList split;
  for (const Text& t : _texts(root)) {
    if (!(t.flags & Qt::TextWordWrap)) continue;
    for (const QString& paragraph : t.text.split('\n')) {
      QTextLayout layout(paragraph, t.font);
      QTextOption option;
      option.setWrapMode(QTextOption::WordWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      int quotes = 0;
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(t.widget->contentsRect().width());
        const QString shown = paragraph.mid(line.textStart(), line.textLength());
        quotes += int(shown.count('"'));
        if (quotes % 2 == 1 && line.textStart() + line.textLength() < paragraph.size())
          split << '"' + shown.trimmed() + QStringLiteral("\" breaks inside its quotes");
      }
      layout.endLayout();
    }
  }
  return split.join('\n');
}

}  // namespace text_fit
