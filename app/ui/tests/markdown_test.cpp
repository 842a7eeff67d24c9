/*
 * Checks the Markdown reader through its outputs: lines of styled spans for the screen, the bold
 * runs within one line, an HTML fragment and escaped rich text. Each test feeds literal strings to
 * static functions and compares the results with fixed values, so the tests share no state and may
 * run in any order.
 */
#include <gtest/gtest.h>

#include "app/ui/markdown_lite.h"

using namespace ui;
using Kind = MarkdownLite::Kind;

namespace {
QString joined(const MarkdownLite::Line& l) {
  QString s;
  for (const auto& span : l.spans) s += span.text;
  return s;
}
}  // namespace

TEST(MarkdownLite, LinesOnScreen) {
  const auto lines = MarkdownLite::parse("## Word\r\n  - item **big**\n---\nplain  line\n#### four");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, Kind::heading);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_DOUBLE_EQ(MarkdownLite::headingSize(lines[0].level), 15.0);
  EXPECT_EQ(joined(lines[0]), "Word");
  EXPECT_EQ(lines[1].kind, Kind::bullet);
  // The bullet sign is a dim span of its own, so the item's own text starts at the second span.
  EXPECT_EQ(lines[1].spans[0].text, QString::fromUtf8("    •  "));
  EXPECT_TRUE(lines[1].spans[0].dim);
  EXPECT_EQ(joined(lines[1]), QString::fromUtf8("    •  item big"));
  EXPECT_TRUE(lines[1].spans.back().bold);
  EXPECT_EQ(lines[2].kind, Kind::rule);
  EXPECT_TRUE(lines[2].spans.empty());
  EXPECT_EQ(joined(lines[3]), "plain  line");
  EXPECT_DOUBLE_EQ(MarkdownLite::headingSize(lines[4].level), 13.5);
}

TEST(MarkdownLite, BoldPairsFromTheLeft) {
  struct Case {
    const char* in;
    const char* shown;
    int boldRuns;
  } cases[] = {
      {"a **b** c **d**", "a b c d", 2},
      {"**** x", "**** x", 0},  // nothing between the signs
      {"**open only", "**open only", 0},
      {"**a** **", "a **", 1},
  };
  // In the last case the first two signs pair around "a" and the third finds no partner, so it
  // stays as typed: "a **" with one bold run.
  for (const auto& c : cases) {
    const auto spans = MarkdownLite::emphasis(QString::fromUtf8(c.in));
    QString shown;
    int bold = 0;
    for (const auto& s : spans) {
      shown += s.text;
      // Adds 0 or 1 per span, so this counts bold spans, not letters.
      bold += s.bold;
    }
    EXPECT_EQ(shown, QString::fromUtf8(c.shown)) << c.in;
    EXPECT_EQ(bold, c.boldRuns) << c.in;
  }
}

TEST(MarkdownLite, HtmlFragment) {
  EXPECT_EQ(MarkdownLite::toHtml("- one\n* two\n• three\n\nAfter"),
            "<ul>\n<li>one</li>\n<li>two</li>\n<li>three</li>\n</ul>\n<p>After</p>\n");
  EXPECT_EQ(MarkdownLite::toHtml("a < b & c > d \"q\""), "<p>a &lt; b &amp; c &gt; d \"q\"</p>\n");
  // The rule line leaves nothing in the HTML, although parse() keeps it as a line of its own.
  EXPECT_EQ(MarkdownLite::toHtml("### Head **x**\r\n---\n- last"),
            "<h3>Head <b>x</b></h3>\n<ul>\n<li>last</li>\n</ul>\n");
  EXPECT_EQ(MarkdownLite::toHtml("<script>alert(1)</script>"), "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n");
}

TEST(MarkdownLite, OnScreenTextIsEscaped) {
  const QString rich = MarkdownLite::richText("<b>not bold</b> & <img src=x>", Qt::white);
  EXPECT_FALSE(rich.contains("<b>"));
  EXPECT_FALSE(rich.contains("<img"));
  EXPECT_TRUE(rich.contains("&lt;img src=x&gt;"));
}
