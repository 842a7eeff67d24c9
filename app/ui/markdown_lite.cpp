/*
 * Two outputs share the same line patterns and emphasis(). richText(), which feeds the label, goes
 * through parse() and makes each line a styled paragraph; toHtml() splits the lines itself and
 * writes headings, lists and paragraphs without styles. Each line is judged on its own, so bold
 * text cannot run across a line break. Both outputs escape the source before putting it between
 * tags.
 */
#include "app/ui/markdown_lite.h"

#include <QRegularExpression>

#include "app/ui/palette.h"
#include "app/ui/text_styles.h"

namespace ui {
namespace {

// The space after the signs is required, so "#tag" stays plain text, as does a line that starts
// with five signs.
const QRegularExpression kHeading(QStringLiteral("^(#{1,4})\\s+(.*)$"));
const QRegularExpression kRule(QStringLiteral("^-{3,}$"));

bool isBullet(const QString& s) {
  return s.startsWith(QLatin1String("- ")) || s.startsWith(QLatin1String("* ")) ||
         s.startsWith(QString::fromUtf8("• "));
}

QString escape(const QString& s) {
  QString out = s;
  // The ampersand goes first: replaced last, it would turn a fresh "&lt;" into "&amp;lt;".
  out.replace('&', QLatin1String("&amp;"));
  out.replace('<', QLatin1String("&lt;"));
  out.replace('>', QLatin1String("&gt;"));
  return out;
}

QString colourCss(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

}  // namespace

std::vector<MarkdownLite::Span> MarkdownLite::emphasis(const QString& text) {
  std::vector<Span> spans;
  int i = 0;
  while (true) {
    // In "a **b** c" open is 2 and close is 5, which gives "a ", bold "b" and " c". An opening
    // pair without a partner stays in the text as typed.
    const int open = text.indexOf(QLatin1String("**"), i);
    if (open < 0) break;
    const int close = text.indexOf(QLatin1String("**"), open + 3);  // at least one sign inside
    if (close < 0) break;
    if (open > i) spans.push_back({text.mid(i, open - i), false});
    spans.push_back({text.mid(open + 2, close - open - 2), true});
    i = close + 2;
  }
  // A text without pairs, even an empty one, still gives one plain span.
  if (i < text.size() || spans.empty()) spans.push_back({text.mid(i), false});
  return spans;
}

// Levels 3 and 4 share a size only half a pixel above the 13 pixel body text, so their weight does
// most to set them apart.
qreal MarkdownLite::headingSize(int level) { return level == 1 ? 17 : level == 2 ? 15 : 13.5; }

std::vector<MarkdownLite::Line> MarkdownLite::parse(const QString& text) {
  QString src = text;
  src.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  std::vector<Line> lines;
  for (const QString& raw : src.split('\n')) {
    // Headings, bullets and rules are recognised without their indent; its length is kept for the
    // bullets.
    const QString body = QString(raw).remove(QRegularExpression(QStringLiteral("^\\s+")));
    const int indent = raw.size() - body.size();
    Line line;
    if (auto m = kHeading.match(body); m.hasMatch()) {
      line.kind = Kind::heading;
      line.level = int(m.captured(1).size());
      line.spans = emphasis(m.captured(2));
    } else if (isBullet(body)) {
      line.kind = Kind::bullet;
      // The indent comes back as one space for each character removed, and emphasis() gets what
      // follows the two-character bullet sign.
      line.spans.push_back({QString(indent, ' ') + QStringLiteral("  •  "), false, true});
      for (auto& span : emphasis(body.mid(2))) line.spans.push_back(span);
    } else if (kRule.match(body.trimmed()).hasMatch()) {
      line.kind = Kind::rule;
    } else {
      // Takes raw, not body: the pre-wrap style in richText() shows the leading spaces.
      line.spans = emphasis(raw);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

QString MarkdownLite::richText(const QString& text, const QColor& colour) {
  const TextStyle body = T::body(colour);
  QString html = QStringLiteral("<div style=\"font-family:'%1';font-size:%2px;color:%3;\">")
                     .arg(body.font.family())
                     .arg(13)
                     .arg(colourCss(colour));
  const auto lines = parse(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    QString style = QStringLiteral("margin:0;white-space:pre-wrap;");
    if (l.kind == Kind::heading) {
      style += QStringLiteral("font-size:%1px;font-weight:600;line-height:160%;").arg(headingSize(l.level));
    } else {
      style += QStringLiteral("line-height:140%;");
    }
    html += QStringLiteral("<p style=\"%1\">").arg(style);
    for (const Span& s : l.spans) {
      const QString t = escape(s.text);
      // One arg() call fills both places of the dim span, so a "%1" in the text is not taken for a
      // place marker.
      if (s.dim)
        html += QStringLiteral("<span style=\"color:%1;\">%2</span>").arg(colourCss(pal::textDim), t);
      else if (s.bold)
        html += QStringLiteral("<span style=\"font-weight:700;\">%1</span>").arg(t);
      else
        html += t;
    }
    html += QStringLiteral("</p>");
  }
  html += QStringLiteral("</div>");
  return html;
}

QString MarkdownLite::toHtml(const QString& text) {
  auto inline_ = [](const QString& s) {
    QString out;
    // Escaping before the split leaves the pairs intact, as the entities contain no asterisk.
    for (const Span& span : emphasis(escape(s)))
      out += span.bold ? QStringLiteral("<b>") + span.text + QStringLiteral("</b>") : span.text;
    return out;
  };
  QString src = text;
  src.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QString out;
  bool list = false;
  for (const QString& raw : src.split('\n')) {
    const QString line = raw.trimmed();
    if (isBullet(line)) {
      if (!list) out += QStringLiteral("<ul>\n");
      list = true;
      out += QStringLiteral("<li>") + inline_(line.mid(2)) + QStringLiteral("</li>\n");
      continue;
    }
    // Any line but a bullet closes an open list, even a blank line or a rule, which write nothing
    // themselves.
    if (list) out += QStringLiteral("</ul>\n");
    list = false;
    if (auto m = kHeading.match(line); m.hasMatch()) {
      const QString n = QString::number(m.captured(1).size());
      out += "<h" + n + ">" + inline_(m.captured(2)) + "</h" + n + ">\n";
    } else if (!line.isEmpty() && !kRule.match(line).hasMatch()) {
      out += QStringLiteral("<p>") + inline_(line) + QStringLiteral("</p>\n");
    }
  }
  // A text that ends in a bullet still has its list open here.
  if (list) out += QStringLiteral("</ul>\n");
  return out;
}

MarkdownLite::MarkdownLite(const QString& text, const QColor& colour, QWidget* parent)
    : QLabel(parent), colour_(colour) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setMarkdown(text);
}

void MarkdownLite::setMarkdown(const QString& text) { setText(richText(text, colour_)); }

}  // namespace ui
