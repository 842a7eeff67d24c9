// The words of the wall screen's bars and menus, from their tables of cases, and the layout
// glyph's rectangles.
#include <QPainter>
#include <QImage>
#include <gtest/gtest.h>

#include "app/wall/account_menu.h"
#include "app/wall/camera_rail.h"
#include "app/wall/status_bar.h"
#include "app/wall/tool_rail.h"
#include "app/wall/wall_controller.h"
#include "app/wall/layout_menu.h"
#include "app/wall/pager.h"
#include "app/wall/site_menu.h"
#include "app/wall/wall_layouts.h"

namespace {

// The second line of the tooltip appears only when the count is above zero, and the verb follows
// the number: 1 gives "camera ... is", 3 gives "cameras ... are".
TEST(SiteMenuTexts, Tooltip) {
  EXPECT_EQ(_SiteMenu::tooltip(0), "Choose which site the wall shows");
  EXPECT_EQ(_SiteMenu::tooltip(1), "Choose which site the wall shows.\n1 camera at other sites is not playing");
  EXPECT_EQ(_SiteMenu::tooltip(3), "Choose which site the wall shows.\n3 cameras at other sites are not playing");
}

TEST(PagerTexts, LabelsAndTooltips) {
  // The page index counts from zero while the text counts from one, so index 1 of 5 reads "2 of
  // 5". The last argument picks the longer wording with "Page" in front.
  EXPECT_EQ(_Pager::label(1, 5, false), "2 of 5");
  EXPECT_EQ(_Pager::label(0, 2, true), "Page 1 of 2");
  EXPECT_EQ(_Pager::labelTooltip(1, 5), "The site has more cameras than the wall shows at once.\nThis is page 2 of 5.");
  EXPECT_EQ(_Pager::troubleLabel(1), "1 offline on other pages");
  EXPECT_EQ(_Pager::troubleTooltip({"Car park"}),
            "Not on this page and offline:\nCar park\n\nClick to go to the first");
  // Eleven names are one more than the tooltip lists, which is the smallest list that brings up
  // the "and 1 more" line.
  QStringList eleven;
  for (int i = 1; i <= 11; ++i) eleven.append(QStringLiteral("Cam %1").arg(i));
  const QString tip = _Pager::troubleTooltip(eleven);
  EXPECT_TRUE(tip.startsWith("Not on this page and offline:\nCam 1\nCam 2\n"));
  EXPECT_TRUE(tip.endsWith("Cam 10\nand 1 more\n\nClick to go to the first")) << tip.toStdString();
  // The eleventh name must be counted but not written out. The start of the text is matched with
  // its line breaks because "Cam 1" is also the beginning of "Cam 10".
  EXPECT_FALSE(tip.contains("Cam 11"));
}

// Each click moves the tour along 0, 15, 30, 60 and back to 0 seconds. A value outside that cycle,
// such as 45, still gets a label, but its next step is 0.
TEST(TourTexts, Table) {
  struct Case {
    int t;
    bool wide;
    const char* label;
    int next;
    // A null tooltip means that the case makes no check of the tooltip.
    const char* tooltip;
  };
  const Case cases[] = {
      {0, true, "Tour", 15,
       "Tour: the wall turns its own pages, so every camera passes in front of you. Click for every 15 seconds"},
      {0, false, "", 15, nullptr},
      {15, false, "Tour 15 s", 30,
       "Tour is on: a new page every 15 seconds. It waits while a camera is selected. Click for 30 seconds"},
      {30, true, "Tour 30 s", 60,
       "Tour is on: a new page every 30 seconds. It waits while a camera is selected. Click for 1 minute"},
      {60, true, "Tour 1 min", 0,
       "Tour is on: a new page every 1 minute. It waits while a camera is selected. Click for off"},
      {45, true, "Tour 45 s", 0, nullptr},
  };
  for (const Case& c : cases) {
    // Adds the seconds of the case to a failure message, since the checks in the loop share the
    // same lines. The two cases for 0 differ only in the width.
    SCOPED_TRACE(c.t);
    EXPECT_EQ(_TourButton::label(c.t, c.wide), c.label);
    EXPECT_EQ(_TourButton::next(c.t), c.next);
    if (c.tooltip) {
      EXPECT_EQ(_TourButton::tooltip(c.t), c.tooltip);
    }
  }
}

TEST(LayoutTexts, Captions) {
  // A remembered layout is captioned with the site name alone. The count of 5 passed here has no
  // part in the text, whereas a fitted layout names the count and not the site.
  EXPECT_EQ(_LayoutMenu::caption(true, "Head office", 5), "Remembered for Head office.");
  EXPECT_EQ(_LayoutMenu::caption(false, "All sites", 5), "Fitted to 5 cameras. Pick one to keep it.");
  EXPECT_EQ(_LayoutMenu::caption(false, "All sites", 1), "Fitted to 1 camera. Pick one to keep it.");
}

TEST(AccountTexts, Table) {
  // The badge shows the first character as a capital, and a question mark stands in when there is
  // no address.
  EXPECT_EQ(_AccountMenu::badgeLetter("demo@tarnwick.test"), "D");
  EXPECT_EQ(_AccountMenu::badgeLetter(""), "?");
  EXPECT_EQ(_AccountMenu::tooltip(""), "Settings of this station, and signing out");
  EXPECT_EQ(_AccountMenu::tooltip("a@b.test"), "Settings of this station, and signing out\na@b.test");
  // The plan name is what comes before the first " · " separator. A text without a separator is
  // returned whole, as the next line checks.
  EXPECT_EQ(_AccountMenu::planName("Pro plan · renews 1 Dec · 8 cameras"), "Pro plan");
  EXPECT_EQ(_AccountMenu::planName("Pro plan"), "Pro plan");
  // The days to keep go 1, 3, 7, 14, 30 and then round to 1. A number that is not one of the
  // steps, here 5, also goes to 1 and not to the nearest step.
  const std::pair<int, int> steps[] = {{1, 3}, {3, 7}, {7, 14}, {14, 30}, {30, 1}, {5, 1}};
  for (auto [from, to] : steps) EXPECT_EQ(_AccountMenu::nextKeepDays(from), to) << from;
  EXPECT_EQ(_AccountMenu::keepDaysText(1), "1 day");
  EXPECT_EQ(_AccountMenu::keepDaysText(7), "7 days");
}

// Compares the four edges with a small tolerance, because the expected positions come from
// divisions and sums that need not round as the painter's do. Checking right and bottom also
// catches a wrong width or height at a correct origin.
void expectNear(const QRectF& a, const QRectF& b) {
  EXPECT_NEAR(a.left(), b.left(), 1e-9);
  EXPECT_NEAR(a.top(), b.top(), 1e-9);
  EXPECT_NEAR(a.right(), b.right(), 1e-9);
  EXPECT_NEAR(a.bottom(), b.bottom(), 1e-9);
}

TEST(GlyphPainter, CellsGapsAndCorners) {
  // "4": a 2 x 2 grid 20 high, gap 1.5 and corners of 1.2.
  const QSizeF box(20 * 16.0 / 11, 20);
  EXPECT_EQ(_GlyphPainter::gap(2), 1.5);
  EXPECT_EQ(_GlyphPainter::radius(2), 1.2);
  // One gap lies between two cells, so it is taken off before halving: the width is (29.09 - 1.5)
  // / 2, about 13.8, and the height (20 - 1.5) / 2 = 9.25.
  const qreal cw = (box.width() - 1.5) / 2, ch = (20 - 1.5) / 2;
  const auto four = _GlyphPainter(layoutById("4").layout, Qt::white).rects(box);
  // This has to be fatal, because the lines below index into the list.
  ASSERT_EQ(four.size(), 4);
  expectNear(four[0], QRectF(0, 0, cw, ch));
  // Rectangles come in the order of the layout's cells, so index 3 is the second column of the
  // second row. It starts one cell and one gap in from each side, at about (15.3, 10.75).
  expectNear(four[3], QRectF(cw + 1.5, ch + 1.5, cw, ch));
  // "64": gap 0.6, corners 0.5, the last cell at the bottom right.
  EXPECT_EQ(_GlyphPainter::gap(8), 0.6);
  EXPECT_EQ(_GlyphPainter::radius(8), 0.5);
  const auto all = _GlyphPainter(layoutById("64").layout, Qt::white).rects(box);
  ASSERT_EQ(all.size(), 64);
  // Eight cells and seven gaps must add up to the whole box. An error in the cell size would build
  // up along the row and show most clearly at this last edge.
  EXPECT_NEAR(all[63].right(), box.width(), 1e-9);
  EXPECT_NEAR(all[63].bottom(), 20, 1e-9);
  // Gap and corner do not change at the same grid size. Going from 4 to 5 units keeps the gap at
  // 1.0 but drops the corner from 1.2 to 0.5.
  EXPECT_EQ(_GlyphPainter::gap(4), 1.0);
  EXPECT_EQ(_GlyphPainter::gap(5), 1.0);
  EXPECT_EQ(_GlyphPainter::radius(4), 1.2);
  EXPECT_EQ(_GlyphPainter::radius(5), 0.5);
  // The uneven layouts: a large cell spans its units and the gaps between them.
  for (const char* id : {"1+5", "1+7", "2+8", "1+12"}) {
    SCOPED_TRACE(id);
    const Layout layout = layoutById(id).layout;
    const int n = layout.gridSize();
    const qreal g = _GlyphPainter::gap(n);
    // A grid of n units has n - 1 gaps inside it and none at the outer edge, so w and h are the
    // size of one unit and not of every cell.
    const qreal w = (box.width() - (n - 1) * g) / n, h = (20 - (n - 1) * g) / n;
    const auto rects = _GlyphPainter(layout, Qt::white).rects(box);
    ASSERT_EQ(rects.size(), layout.cells());
    for (int i = 0; i < layout.cells(); ++i) {
      const Cell c = layout.cell(i);
      // Column and row count units, so each step is a unit plus a gap. A cell two units wide
      // measures 2w + g, and for a cell of one unit the gap term is zero.
      expectNear(rects[i], QRectF(c.column * (w + g), c.row * (h + g), c.width * w + (c.width - 1) * g,
                                  c.height * h + (c.height - 1) * g));
    }
    // A large cell spans its units and the gaps between them.
    EXPECT_TRUE(std::any_of(rects.cbegin(), rects.cend(), [&](const QRectF& r) { return r.width() > 2 * w; }));
  }
  // Repaint only for another layout or colour.
  const _GlyphPainter a(layoutById("4").layout, Qt::white);
  // The two painters are separate objects, so the false result has to come from comparing what
  // they hold. The next two lines change the layout and the colour one at a time.
  EXPECT_FALSE(_GlyphPainter(layoutById("4").layout, Qt::white).shouldRepaint(a));
  EXPECT_TRUE(_GlyphPainter(layoutById("9").layout, Qt::white).shouldRepaint(a));
  EXPECT_TRUE(_GlyphPainter(layoutById("4").layout, Qt::red).shouldRepaint(a));
  // Painting fills the cells and leaves the gaps.
  QImage image(30, 20, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so without this fill the check for a transparent gap could
  // read leftover memory.
  image.fill(Qt::transparent);
  QPainter p(&image);
  // At a width of 29 a cell is (29 - 1.5) / 2 = 13.75 wide and the gap runs from 13.75 to 15.25.
  // Pixel column 14 therefore lies wholly in the gap, while pixel (5, 5) is well inside the first
  // cell and clear of its corners.
  a.paint(p, QSizeF(29, 20));
  // Painting is finished before the pixels are read back.
  p.end();
  EXPECT_EQ(qAlpha(image.pixel(5, 5)), 255);
  EXPECT_EQ(qAlpha(image.pixel(14, 5)), 0);
}

}  // namespace

namespace {

// The cell the selection moves to: (layout, filled cells or all, from, dx, dy) -> target.
TEST(MoveSelection, TargetsByGeometry) {
  struct Case {
    const char* layout;
    // Cells are indices into the layout. The step is that of an arrow key, with dx 1 for right and
    // dy 1 for down, and a target of -1 means that the selection has nowhere to go.
    int from, dx, dy, to;
    QList<int> empty;  // cells without a camera
  };
  // An empty cell is passed over and the next best one is taken: in "1+5", right from cell 0 gives
  // 1, but 2 once cell 1 has no camera. In "2+8", down from cell 0 likewise changes from 2 to 3.
  const Case cases[] = {
      // 2 x 2: right, down; nothing beyond the edge or straight up from the top row.
      {"4", 0, 1, 0, 1, {}},
      {"4", 0, 0, 1, 2, {}},
      {"4", 1, 1, 0, -1, {}},
      {"4", 0, 0, -1, -1, {}},
      {"4", 3, -1, 0, 2, {}},
      // Only the diagonal cell is left: too far off the line of the key.
      {"4", 0, 1, 0, -1, {1, 2}},
      // Straight down has 0 ahead for the cell beside: never chosen.
      {"4", 1, 0, 1, 3, {}},
      // "1+5": from the large cell, two cells score alike: the lower index wins.
      {"1+5", 0, 1, 0, 1, {}},
      {"1+5", 0, 0, 1, 3, {}},
      {"1+5", 1, 0, 1, 2, {}},
      {"1+5", 1, -1, 0, 0, {}},
      {"1+5", 4, 0, -1, 0, {}},
      {"1+5", 1, 1, 0, -1, {}},
      {"1+5", 0, 1, 0, 2, {1}},
      // "2+8": two large cells over two rows of small ones.
      {"2+8", 0, 1, 0, 1, {}},
      {"2+8", 0, 0, 1, 2, {}},
      {"2+8", 0, 0, 1, 3, {2}},
      {"2+8", 1, 0, 1, 4, {}},
      {"2+8", 4, 0, -1, 1, {}},
      {"2+8", 3, 0, -1, 0, {}},
      // "1+12": the large cell in the middle.
      {"1+12", 5, 1, 0, 6, {}},
      {"1+12", 5, -1, 0, 4, {}},
      {"1+12", 5, 0, -1, 1, {}},
      {"1+12", 5, 0, 1, 10, {}},
      {"1+12", 4, 1, 0, 5, {}},
      {"1+12", 1, 0, 1, 5, {}},
      {"1+12", 0, 1, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " from " + std::to_string(c.from) + " by " + std::to_string(c.dx) + "," +
                 std::to_string(c.dy));
    const Layout layout = layoutById(c.layout).layout;
    // Every cell counts as filled until the loop below clears the ones the case lists as empty.
    QList<bool> filled(layout.cells(), true);
    for (int e : c.empty) filled[e] = false;
    EXPECT_EQ(_moveTarget(layout, filled, c.from, c.dx, c.dy), c.to);
  }
}

TEST(ToolRailTexts, AlertsEntry) {
  // The texts have an order of precedence. Lost delivery wins over 5 new alerts, new alerts win
  // over the open panel, and only with none of these does the last argument choose between closing
  // and the plain description.
  EXPECT_EQ(_ToolRail::alertsTooltip(true, 5, true), "New alerts are not arriving. The station keeps trying");
  EXPECT_EQ(_ToolRail::alertsTooltip(false, 1, false), "1 new alert since you last looked");
  EXPECT_EQ(_ToolRail::alertsTooltip(false, 100, true), "100 new alerts since you last looked");
  EXPECT_EQ(_ToolRail::alertsTooltip(false, 0, true), "Close the alerts");
  EXPECT_EQ(_ToolRail::alertsTooltip(false, 0, false), "Alerts: what the cameras raised, newest first");
  EXPECT_EQ(_ToolRail::pillText(7), "7");
  EXPECT_EQ(_ToolRail::pillText(99), "99");
  // The pill stops at two digits, so 99 is the last number written in full, while the tooltip
  // above still spells out 100.
  EXPECT_EQ(_ToolRail::pillText(100), "99+");
}

TEST(RailTexts, RowsAndSearch) {
  // The last argument tells whether the camera is on the page being shown. It changes the middle
  // line only; the status text is passed through as given.
  EXPECT_EQ(_RailRow::tooltip("Car park", "Offline", false),
            "Car park\nOffline · not on this page: click to bring it up\nDouble-click to enlarge");
  EXPECT_EQ(_RailRow::tooltip("Reception", "Live", true), "Reception\nLive · on the wall now\nDouble-click to enlarge");
  EXPECT_EQ(_Rail::noMatch("zz"), "No camera has \"zz\" in its name.");
  EXPECT_EQ(_StatusBar::hint(),
            "Click a camera to select it · double-click to enlarge · arrow keys go from camera to camera");
}

}  // namespace
