#pragma once
// The text fields of the pages: dark, rounded, with a hint, and a length limit that also holds
// for pasted text.
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace ui {

QLineEdit* lineEditor(const QString& hint, int maxLength, QWidget* parent = nullptr);
// `lines` 0: it grows with its box.
QPlainTextEdit* textEditor(const QString& hint, int maxLength, int minLines, int maxLines, QWidget* parent = nullptr);

}  // namespace ui
