#include "app/ui/editors.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <cmath>

#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {
QString sheet(const char* type) {
  return QStringLiteral(
             "%1 { background: %2; color: %3; border: 1px solid %4; border-radius: 8px; padding: 6px 8px;"
             " selection-background-color: %5; }"
             "%1:focus { border: 1px solid %5; }")
      .arg(QLatin1String(type), pal::control.name(QColor::HexArgb), pal::text.name(QColor::HexArgb),
           pal::border.name(QColor::HexArgb), pal::accent.name(QColor::HexArgb));
}
}  // namespace

QLineEdit* lineEditor(const QString& hint, int maxLength, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setPlaceholderText(hint);
  edit->setMaxLength(maxLength);
  edit->setFont(T::body().font);
  edit->setStyleSheet(sheet("QLineEdit"));
  return edit;
}

QPlainTextEdit* textEditor(const QString& hint, int maxLength, int minLines, int maxLines, QWidget* parent) {
  auto* edit = new QPlainTextEdit(parent);
  edit->setPlaceholderText(hint);
  edit->setFont(T::body().font);
  edit->setStyleSheet(sheet("QPlainTextEdit"));
  edit->setTabChangesFocus(true);
  // Typing or pasting past the limit is cut back to it.
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, maxLength] {
    const QString text = edit->toPlainText();
    if (text.size() <= maxLength) return;
    QTextCursor cursor = edit->textCursor();
    const int position = qMin(cursor.position(), maxLength);
    edit->setPlainText(text.left(maxLength));
    cursor = edit->textCursor();
    cursor.setPosition(position);
    edit->setTextCursor(cursor);
  });
  if (minLines > 0) {
    // Whole pixels a line, as the editor lays its lines out.
    const int line = QFontMetrics(edit->font()).lineSpacing();
    // The sheet's border and padding and the document's own margin above and below the lines, and
    // the pixel the editor keeps under its last line: short of them, a one-line field cut its words
    // and showed a scroll bar.
    const int pad = 2 * (1 + 6) + int(std::ceil(2 * edit->document()->documentMargin())) + 1;
    edit->setMinimumHeight(line * minLines + pad);
    if (maxLines > 0) {
      edit->setMaximumHeight(line * maxLines + pad);
      auto grow = [edit, line, minLines, maxLines, pad] {
        const int lines = qBound(minLines, int(edit->document()->size().height()), maxLines);
        edit->setFixedHeight(line * lines + pad);
      };
      QObject::connect(edit->document(), &QTextDocument::contentsChanged, edit, grow);
      grow();
    }
  }
  return edit;
}

}  // namespace ui
