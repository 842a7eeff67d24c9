#pragma once
// A small Markdown subset (headings, bullets, rules, **bold**) as a selectable text view and as an
// HTML fragment for saved reports. Source text is always escaped: it never becomes markup.
#include <QColor>
#include <QLabel>
#include <QString>
#include <vector>

namespace ui {

class MarkdownLite : public QLabel {
 public:
  struct Span {
    QString text;
    bool bold = false;
    bool dim = false;  // the bullet sign
  };
  enum class Kind { plain, heading, bullet, rule };
  struct Line {
    Kind kind = Kind::plain;
    int level = 0;  // heading level 1..4
    std::vector<Span> spans;
  };

  MarkdownLite(const QString& text, const QColor& colour, QWidget* parent = nullptr);
  void setMarkdown(const QString& text);

  // What the view shows, line by line.
  static std::vector<Line> parse(const QString& text);
  // The rich text the view is given for `text` in `colour`.
  static QString richText(const QString& text, const QColor& colour);
  // An HTML fragment of the same subset, one element per line.
  static QString toHtml(const QString& text);
  // `text` split into plain and bold runs at "**" pairs.
  static std::vector<Span> emphasis(const QString& text);
  static qreal headingSize(int level);

 private:
  QColor colour_;
};

}  // namespace ui
