#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/ui/bar_button.h"
#include "app/ui/booth_clock.h"
#include "app/ui/brand.h"
#include "app/ui/choices.h"
#include "app/ui/chip.h"
#include "app/ui/editors.h"
#include "app/ui/hover_row.h"
#include "app/ui/lazy_list.h"
#include "app/ui/menu_overlay.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/status_dot.h"
#include "app/ui/text_styles.h"
#include "app/ui/tests/text_fit.h"
#include "app/ui/tooltip.h"
#include "app/ui/vaviviz_page.h"
#include "app/ui/window_buttons.h"

using namespace ui;

namespace {

// A shown top-level window holding `w` at its top-left.
struct Host {
  QWidget window;
  explicit Host(QWidget* w, QSize size = {400, 300}) {
    window.resize(size);
    w->setParent(&window);
    w->move(10, 10);
    w->resize(w->sizeHint());
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
};

}  // namespace

TEST(BarButton, WithoutActionIsDimInertAndStillHasItsTooltip) {
  auto* b = new BarButton({QStringLiteral("close"), QStringLiteral("Close it")});
  Host host(b);
  EXPECT_EQ(b->foreground(), pal::withOpacity(pal::textDim, 0.5));
  EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(b, QPoint(5, 5));
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_FALSE(b->pressed());
  EXPECT_EQ(b->targetBackground(), QColor(Qt::transparent));
  EXPECT_EQ(b->toolTip(), QStringLiteral("Close it"));
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), b->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(b, &help);
  EXPECT_EQ(shownTooltip(), QStringLiteral("Close it"));
  hideTooltip();
}

TEST(HoverTooltip, ShowsAfterItsOwnDelayOnlyWhileThePointerRests) {
  auto* row = new QWidget;
  row->setFixedSize(200, 40);
  setHoverTooltip(row, QStringLiteral("Check Gate"), std::chrono::milliseconds(600));
  Host host(row);
  EXPECT_TRUE(row->toolTip().isEmpty());
  // The application's tooltip event shows nothing for this row: its own timer decides.
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), row->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(row, &help);
  EXPECT_EQ(shownTooltip(), QString());

  QTest::mouseMove(&host.window, QPoint(1, 1));
  QTest::mouseMove(row, QPoint(20, 20));
  EXPECT_EQ(shownTooltip(), QString());  // not at once
  EXPECT_TRUE(QTest::qWaitFor([] { return shownTooltip() == QStringLiteral("Check Gate"); }, 5000));
  QTest::mouseMove(&host.window, QPoint(300, 200));
  EXPECT_TRUE(QTest::qWaitFor([] { return shownTooltip().isEmpty(); }, 5000));
  // Set again with other words (a row whose state changed): the next rest shows those, once.
  setHoverTooltip(row, QStringLiteral("Check Gate · reconnecting"), std::chrono::milliseconds(600));
  QTest::mouseMove(row, QPoint(30, 20));
  EXPECT_TRUE(QTest::qWaitFor([] { return shownTooltip() == QStringLiteral("Check Gate · reconnecting"); }, 5000));
  EXPECT_EQ(hoverTooltipOf(row), QStringLiteral("Check Gate · reconnecting"));
  hideTooltip();
}

TEST(BarButton, PressMovedOutAndReleasedDoesNotRun) {
  int runs = 0;
  auto* b = new BarButton({QStringLiteral("grid_view"), QStringLiteral("Layout"), {}, false, {}, [&] { ++runs; }});
  Host host(b);
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(b->pressed());
  EXPECT_EQ(b->targetBackground(), pal::pressed);
  QMouseEvent move(QEvent::MouseMove, QPointF(200, 200), b->mapToGlobal(QPointF(200, 200)), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(b, &move);
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(200, 200));
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(b->pressed());
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(runs, 1);
}

TEST(BarButton, ActiveBeatsHoverAndPressedBeatsBoth) {
  auto* b = new BarButton({QStringLiteral("mic"), QStringLiteral("Talk"), {}, false, {}, [] {}, true});
  Host host(b);
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(b, &enter);
  EXPECT_TRUE(b->hovered());
  EXPECT_EQ(b->targetBackground(), pal::accentTint);
  EXPECT_EQ(b->foreground(), pal::accentLight);
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(b->targetBackground(), pal::pressed);
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(5, 5));
}

TEST(BarButton, SettingWhatItShowsAgainRepaintsNothing) {
  auto* b = new BarButton({QStringLiteral("mic"), QStringLiteral("Talk"), QStringLiteral("Talk"), false, {}, [] {}});
  Host host(b);
  struct Paints : QObject {
    std::map<QObject*, int> count;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++count[o];
      return false;
    }
  } paints;
  b->installEventFilter(&paints);
  host.window.installEventFilter(&paints);
  // Whether the button was repainted: once a marked pixel of the window is painted, so is what
  // was to be painted before.
  const auto repainted = [&] {
    paints.count.clear();
    host.window.update(QRect(0, 290, 1, 1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count[&host.window] > 0; }, 5000));
    return paints.count[b] > 0;
  };
  repainted();
  // The bars set every face again on each model change, many times a second over a live wall.
  b->setActive(b->active());
  b->setIcon(b->icon());
  b->setLabel(b->label());
  b->setTooltip(b->toolTip());
  b->setColour(std::nullopt);
  b->setOnPressed([] {});
  EXPECT_FALSE(repainted());
  b->setIcon(QStringLiteral("mic_off"));
  EXPECT_TRUE(repainted());
  b->setOnPressed({});
  EXPECT_TRUE(repainted());
  EXPECT_FALSE(b->enabledAction());
}

TEST(BarButton, Sizes) {
  BarButton plain({QStringLiteral("mic"), QStringLiteral("Talk"), {}, false, {}, [] {}});
  EXPECT_EQ(plain.sizeHint(), QSize(32, 32));
  BarButton labelled(
      {QStringLiteral("mic"), QStringLiteral("Talk"), QStringLiteral("Talk to the camera"), false, {}, [] {}});
  EXPECT_EQ(labelled.sizeHint().height(), 32);
  EXPECT_GT(labelled.sizeHint().width(), 9 + 18 + 6 + 9);
  BarButton stacked({QStringLiteral("mic"), QStringLiteral("Talk"), QStringLiteral("Talk"), true, {}, [] {}});
  EXPECT_EQ(stacked.sizeHint().height(), 46);
  EXPECT_GE(stacked.sizeHint().width(), 56);
}

// A growing text field shows its words whole at each of its heights, with no scroll bar until its
// last line is full.
TEST(TextEditor, EachLineShowsWholeWithoutAScrollBar) {
  QWidget host;
  host.resize(400, 300);
  QPlainTextEdit* edit = ui::textEditor("Write a reply", 5000, 1, 4, &host);
  edit->setGeometry(0, 0, 400, edit->height());
  host.show();
  const QStringList texts{"One line", "One\ntwo", "One\ntwo\nthree", "One\ntwo\nthree\nfour"};
  for (int i = 0; i < texts.size(); ++i) {
    edit->setPlainText(texts[i]);
    edit->resize(400, edit->height());
    QApplication::processEvents();
    EXPECT_FALSE(edit->verticalScrollBar()->isVisible()) << i + 1 << " lines";
    const qreal line = QFontMetricsF(edit->font()).lineSpacing();
    EXPECT_GE(edit->viewport()->height(), (i + 1) * line + 2 * edit->document()->documentMargin()) << i + 1 << " lines";
  }
}

TEST(HoverRow, TapsOnlyWhenClickableAndShowsSelection) {
  int taps = 0, doubles = 0;
  auto* row = new HoverRow(nullptr, {[&] { ++taps; }, [&] { ++doubles; }, true});
  row->setFixedSize(120, 30);
  Host host(row);
  EXPECT_EQ(row->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(row->background(), pal::accentTint);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_GE(taps, 1);
  EXPECT_EQ(doubles, 1);
  row->setSelected(false);
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(row, &enter);
  EXPECT_EQ(row->background(), pal::hover);

  HoverRow passive(nullptr, {});
  EXPECT_EQ(passive.cursor().shape(), Qt::ArrowCursor);
}

// A keyed reset keeps a built row whose key comes again, at its new place, and builds the rest.
TEST(LazyList, AKeyedResetKeepsTheRowsWhoseKeyComesAgain) {
  struct Case {
    const char* what;
    QStringList next;
    std::vector<int> kept;  // per new row: the index of the first list's row it keeps, or -1 for a new build
  };
  const Case cases[] = {
      {"a new row in front moves the others down", {"n", "a", "b", "c"}, {-1, 0, 1, 2}},
      {"a row that goes is dropped", {"a", "c"}, {0, 2}},
      {"a row whose key changed is built anew", {"a", "B", "c"}, {0, -1, 2}},
      {"a key that comes twice keeps its row once", {"a", "a", "b"}, {0, -1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    window.resize(300, 400);
    QStringList keys{"a", "b", "c"};
    auto* list = new ui::LazyList(0, {}, {}, &window);
    list->setGeometry(window.rect());
    window.show();
    const auto reset = [&](const QStringList& next) {
      keys = next;
      list->reset(
          int(keys.size()), [](int) { return 40; }, [&keys](int i) -> QWidget* { return new QLabel(keys[i]); },
          [&keys](int i) { return keys[i]; });
    };
    reset(keys);
    std::vector<QPointer<QWidget>> first;
    for (int i = 0; i < 3; ++i) first.emplace_back(list->rowAt(i));
    const int builds = list->buildsSoFar();

    reset(c.next);
    std::set<QWidget*> keptRows;
    for (int i = 0; i < int(c.kept.size()); ++i) {
      SCOPED_TRACE(i);
      QWidget* row = list->rowAt(i);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(static_cast<QLabel*>(row)->text(), c.next[i]);
      EXPECT_EQ(row->y(), 40 * i);
      EXPECT_TRUE(row->isVisible());
      if (c.kept[size_t(i)] >= 0) {
        EXPECT_EQ(row, first[size_t(c.kept[size_t(i)])].data());
        keptRows.insert(row);
      } else {
        for (const auto& old : first) EXPECT_NE(row, old.data());
      }
    }
    EXPECT_EQ(list->buildsSoFar() - builds, int(std::count(c.kept.begin(), c.kept.end(), -1)));
    // The rows not kept leave the screen at once.
    for (const auto& old : first) {
      if (old && !keptRows.contains(old.data())) {
        EXPECT_TRUE(old->isHidden());
      }
    }
  }
}

TEST(StatusDot, PulseStopsAtFullOpacity) {
  StatusDot dot(pal::accent, true, 8);
  EXPECT_TRUE(dot.pulsing());
  QTest::qWait(300);
  EXPECT_LT(dot.opacity(), 1.0);
  dot.setPulse(false);
  EXPECT_FALSE(dot.pulsing());
  EXPECT_DOUBLE_EQ(dot.opacity(), 1.0);
  dot.setPulse(true);
  EXPECT_TRUE(dot.pulsing());
}

TEST(Paint, ShapesDrawnAFewRowsAtATimeMatchShapesDrawnWhole) {
  // Antialiased outlines (ring, arc, circle) at device ratios and scales, with and without a clip
  // already set: banding must leave no seam, nor draw outside the clip.
  struct Case {
    qreal ratio, scale;
    bool clipped;
  };
  for (const Case& c : {Case{1, 1, false}, Case{1, 1.37, true}, Case{2, 1, true}, Case{1.25, 0.8, false}}) {
    SCOPED_TRACE(QStringLiteral("ratio %1 scale %2 clip %3").arg(c.ratio).arg(c.scale).arg(c.clipped).toStdString());
    const auto draw = [&](bool banded) {
      QImage image(QSize(70, 60) * c.ratio, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(c.ratio);
      image.fill(Qt::transparent);
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      if (c.clipped) p.setClipRect(QRectF(10.5, 7.25, 40, 31));
      p.translate(3.3, 2.6);
      p.scale(c.scale, c.scale);
      const QRectF ring(4, 5, 41, 37);
      const auto shapes = [&] {
        p.setPen(QPen(QColor(20, 200, 240, 180), 2.6));
        p.drawEllipse(ring);
        QPen arc(Qt::white, 3.1);
        arc.setCapStyle(Qt::RoundCap);
        p.setPen(arc);
        p.drawArc(ring.adjusted(6, 6, -6, -6), 30 * 16, 130 * 16);
      };
      if (banded)
        inFewRows(p, ring.adjusted(-2, -2, 2, 2), shapes);  // the pens reach past the ring
      else
        shapes();
      p.end();
      return image;
    };
    const QImage whole = draw(false), banded = draw(true);
    EXPECT_TRUE(whole == banded);
  }
}

TEST(Choices, NeverReportsTheCurrentValue) {
  std::vector<int> changes;
  Choices<int> c(2, {{{}, QStringLiteral("One"), 1}, {{}, QStringLiteral("Two"), 2}},
                 [&](const int& v) { changes.push_back(v); });
  c.resize(200, 34);
  EXPECT_EQ(c.selectedIndex(), 1);
  QTest::mouseClick(c.row(1), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(changes.empty());
  QTest::mouseClick(c.row(0), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(changes, std::vector<int>{1});
}

// A chip narrower than its words (a line shorter than it) shortens them and shows them whole under
// the pointer; at its own width it needs no tooltip.
TEST(Chip, ShortenedWordsAreWholeInTheTooltip) {
  QWidget box;
  Chip chip(QStringLiteral("Was anyone here last night?"), false, {}, &box);
  box.show();
  chip.resize(chip.sizeHint());
  EXPECT_EQ(chip.toolTip(), "");
  EXPECT_EQ(text_fit::elidedTexts(&box).toStdString(), "");
  chip.resize(chip.sizeHint().width() / 2, chip.sizeHint().height());
  EXPECT_EQ(chip.toolTip(), "Was anyone here last night?");
  EXPECT_NE(text_fit::elidedTexts(&box).toStdString(), "");
  chip.resize(chip.sizeHint());
  EXPECT_EQ(chip.toolTip(), "");
}

TEST(PickButton, ReportsEvenTheCurrentEntryAndShowsEmptyWhenNoneMatches) {
  std::vector<QString> changes;
  auto* pick = new PickButton<QString>(
      QStringLiteral("Site"), QStringLiteral("b"),
      {{{}, QStringLiteral("Alpha"), QStringLiteral("a")},
       {QStringLiteral("3 cameras"), QStringLiteral("Bravo"), QStringLiteral("b")}},
      [&](const QString& v) { changes.push_back(v); }, QStringLiteral("place"), 240);
  Host host(pick);
  EXPECT_EQ(pick->currentLabel(), QStringLiteral("Bravo"));
  QTest::mouseClick(pick, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(pick->menuOpen());
  ASSERT_EQ(pick->menuRows().size(), 2u);
  QTest::mouseClick(pick->menuRows()[1], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(pick->menuOpen());
  EXPECT_EQ(changes, std::vector<QString>{QStringLiteral("b")});
  QTest::mouseClick(pick, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(pick, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(pick->menuOpen());
  pick->setValue(QStringLiteral("zzz"));
  EXPECT_EQ(pick->currentLabel(), QString());
}

// A menu whose entries fit shows them all without a scroll bar; only a long one scrolls.
TEST(PickButton, MenuScrollsOnlyWhenItsEntriesDoNotFit) {
  const struct {
    int entries;
    bool scrolls;
  } cases[] = {{1, false}, {2, false}, {6, false}, {9, false}, {30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    std::vector<PickButton<int>::Entry> entries;
    for (int i = 0; i < c.entries; ++i)
      entries.push_back({i == 0 ? QStringLiteral("5") : QString(), QStringLiteral("Camera %1").arg(i), i});
    auto* pick = new PickButton<int>(QStringLiteral("Camera"), 0, entries, {}, QStringLiteral("videocam"), 280);
    Host host(pick, {400, 700});
    QTest::mouseClick(pick, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(pick->menuOpen());
    ASSERT_EQ(int(pick->menuRows().size()), c.entries);
    QScrollArea* scroll = nullptr;
    for (QWidget* w = pick->menuRows()[0]; w && !scroll; w = w->parentWidget()) scroll = qobject_cast<QScrollArea*>(w);
    ASSERT_NE(scroll, nullptr);
    QTest::qWait(20);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, c.scrolls);
    EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), c.scrolls);
    if (!c.scrolls) {
      // Every row whole inside the menu, the last one too.
      const QRect seen = scroll->viewport()->rect();
      for (HoverRow* row : pick->menuRows()) {
        const QRect at(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
        EXPECT_TRUE(seen.contains(at)) << at.y() << "+" << at.height() << " in " << seen.height();
      }
    }
    pick->closeMenu();
  }
}

namespace {

// The window under a menu: counts the mouse input it gets and gathers where it was repainted.
class Backdrop : public QWidget {
 public:
  int presses = 0, releases = 0, wheels = 0;
  QRegion painted;

 protected:
  void paintEvent(QPaintEvent* e) override {
    painted += e->region();
    QPainter(this).fillRect(e->rect(), pal::surface);
  }
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
  void wheelEvent(QWheelEvent*) override { ++wheels; }
};

}  // namespace

TEST(MenuOverlay, RepaintsOnlyItsCardAndShadowAndKeepsTheDismissingClickFromTheWindow) {
  Backdrop window;
  window.resize(480, 360);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect card(40, 30, 160, 90);
  int dismissed = 0, taps = 0;
  QPointer<MenuOverlay> overlay;
  QRect shadow;
  const auto open = [&] {
    overlay = new MenuOverlay(&window, card, [&] {
      ++dismissed;
      overlay->hide();
      overlay->deleteLater();
    });
    auto* row = new HoverRow(nullptr, {[&] { ++taps; }});
    row->setParent(overlay);
    row->setGeometry(overlay->rect().adjusted(6, 6, -6, -6));
    overlay->show();
    overlay->raise();
    overlay->setFocus();
    shadow = overlay->shadow()->geometry();
    return row;
  };
  // Waits until a marked pixel is repainted, and with it whatever was to be repainted before.
  const QRect marker(470, 350, 1, 1);
  const auto settle = [&] {
    window.update(marker);
    return QTest::qWaitFor([&] { return window.painted.contains(marker.topLeft()); }, 5000);
  };
  ASSERT_TRUE(settle());

  // Opening and closing repaint the card and its shadow, not the window.
  window.painted = QRegion();
  HoverRow* row = open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(overlay->geometry(), card);
  EXPECT_TRUE(overlay->shadow()->isVisible());
  EXPECT_TRUE(shadow.contains(card));
  EXPECT_EQ(window.painted - shadow - marker, QRegion());

  // A click on the card reaches its content. A press elsewhere (on the shadow's ring too)
  // dismisses, and neither it nor its release reaches what lies under it; nor does the wheel.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, row->mapTo(&window, QPoint(5, 5)));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(dismissed, 0);
  for (const QPoint at : {QPoint(card.left() - 4, card.bottom() + 4), QPoint(400, 300)}) {
    SCOPED_TRACE(at.x());
    if (!overlay) open();
    dismissed = 0;
    QWheelEvent wheel(QPointF(300, 250), window.mapToGlobal(QPointF(300, 250)), {}, QPoint(0, 120), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&window, &wheel);
    EXPECT_EQ(window.wheels, 0);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(window.presses + window.releases, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.isNull(); }, 5000));
  }
  // Closed, the window has its mouse back.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(400, 300));
  EXPECT_EQ(window.presses, 1);
  EXPECT_EQ(window.releases, 1);

  // Esc dismisses; closing repaints under the card only.
  open();
  ASSERT_TRUE(settle());
  dismissed = 0;
  window.painted = QRegion();
  QTest::keyClick(overlay, Qt::Key_Escape);
  EXPECT_EQ(dismissed, 1);
  ASSERT_TRUE(settle());
  EXPECT_EQ(window.painted - shadow - marker, QRegion());
}

// What changes under an open card (the wall's video, every frame) repaints none of the menu:
// neither its content nor the card under it. The card looks as it did: where its face covers it,
// the same pixels.
TEST(MenuOverlay, WhatChangesUnderTheCardRepaintsNothingOfTheMenu) {
  Backdrop window;
  window.resize(480, 360);
  auto* under = new Backdrop;  // the moving picture
  under->setParent(&window);
  under->setGeometry(window.rect());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect card(40, 30, 160, 90);
  auto* overlay = new MenuOverlay(&window, card, [] {});
  auto* content = new Backdrop;
  content->setParent(overlay);
  content->setGeometry(overlay->rect().adjusted(12, 12, -12, -12));
  overlay->show();
  overlay->raise();
  // Waits until a marked pixel is repainted, and with it whatever was to be repainted before;
  // `under->painted` then holds that repaint's region.
  const QRect marker(470, 350, 1, 1);
  const auto settle = [&] {
    under->painted = QRegion();
    under->update(marker);
    return QTest::qWaitFor([&] { return under->painted.contains(marker.topLeft()); }, 5000);
  };
  // Opened: whatever its showing repaints is done with.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(settle());
  const QImage before = window.grab(card).toImage();

  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    content->painted = QRegion();
    under->update();
    ASSERT_TRUE(settle());
    EXPECT_EQ(content->painted, QRegion());
    EXPECT_FALSE(under->painted.intersects(card.adjusted(10, 10, -10, -10)));
    EXPECT_TRUE(under->painted.contains(QRect(0, 0, 30, 20))) << "away from the card all of it";
  }

  // Without what covers the face, the card shows the same pixels.
  for (QWidget* child : overlay->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child != content) child->hide();
  EXPECT_EQ(window.grab(card).toImage(), before);
}

TEST(WindowButtons, FollowsMaximiseFromOutside) {
  auto* buttons = new WindowButtons;
  Host host(buttons);
  EXPECT_EQ(buttons->middleName(), QStringLiteral("Maximise"));
  const int before = buttons->rebuilds();
  host.window.setWindowState(Qt::WindowMaximized);
  QApplication::processEvents();
  EXPECT_EQ(buttons->middleName(), QStringLiteral("Restore"));
  EXPECT_EQ(buttons->rebuilds(), before + 1);
  ASSERT_NE(buttons->findChild<QWidget*>(QStringLiteral("Restore")), nullptr);
  host.window.setWindowState(Qt::WindowMaximized);  // no change: no rebuild
  QApplication::processEvents();
  EXPECT_EQ(buttons->rebuilds(), before + 1);
}

TEST(BoothClock, TextsAndTicking) {
  const QDateTime t(QDate(2026, 1, 5), QTime(9, 5, 3));
  EXPECT_EQ(BoothClock::timeText(t), QStringLiteral("09:05:03"));
  EXPECT_EQ(BoothClock::dateText(t), QStringLiteral("Mon 5 Jan"));
  EXPECT_EQ(BoothClock::dateText(QDateTime(QDate(2025, 12, 28), QTime(23, 59, 59))), QStringLiteral("Sun 28 Dec"));
  auto* clock = new BoothClock(nullptr, [t] { return t; });
  {
    Host host(clock);
    EXPECT_TRUE(clock->ticking());
    clock->hide();
    EXPECT_FALSE(clock->ticking());
  }
}

TEST(TextStyles, TwoDigitsAndFamilies) {
  EXPECT_EQ(_two(0), QStringLiteral("00"));
  EXPECT_EQ(_two(7), QStringLiteral("07"));
  EXPECT_EQ(_two(42), QStringLiteral("42"));
  EXPECT_EQ(_two(123), QStringLiteral("123"));
  EXPECT_EQ(QFontInfo(T::body().font).family(), QStringLiteral("Inter"));
  EXPECT_EQ(QFontInfo(T::mono(pal::text, 13).font).family(), QStringLiteral("JetBrains Mono"));
  EXPECT_EQ(T::display().font.weight(), 600);
  EXPECT_EQ(T::label(pal::error).colour, pal::error);
  EXPECT_EQ(T::caption().colour, pal::textDim);
}

TEST(EyeMark, PupilGlintAndLids) {
  QImage img(200, 180, QImage::Format_ARGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  paintEyeMark(p, QPointF(0, 0), 200);
  p.end();
  // Centre (100, 90): the black pupil; the glint sits up-left of it in the iris colour.
  EXPECT_EQ(img.pixelColor(100, 90), QColor(Qt::black));
  const qreal pupil = 0.45 * 0.285 * 200;
  EXPECT_EQ(img.pixelColor(int(100 - 0.62 * pupil), int(90 - 0.62 * pupil)), QColor::fromRgba(0xFF0A95F5));
  // The upper lid's highest point is 0.4 w above the centre.
  EXPECT_EQ(img.pixelColor(100, 90 - 80), kMarkGrey);
  EXPECT_EQ(img.pixelColor(100, 90 + 80), kMarkGrey);
}

TEST(AppIcon, SevenSizesOfTheEyeOnTheWindowColour) {
  const QIcon icon = appIcon();
  QList<int> sides;
  for (const QSize& s : icon.availableSizes()) sides << s.width();
  EXPECT_EQ(sides, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
  const QImage big = icon.pixmap(256, 256).toImage();
  EXPECT_EQ(big.pixelColor(128, 8), pal::windowBackground);  // background inside the rounded corner
  EXPECT_EQ(big.pixelColor(128, 128), QColor(Qt::black));    // the pupil in the middle
  EXPECT_EQ(big.pixelColor(0, 0).alpha(), 0);                // rounded corner left clear
}

// A page's subtitle is one sentence; a narrow page (a small screen, or the alerts panel beside it)
// wraps it instead of ending it in an ellipsis.
TEST(VavivizPage, HeadingReadsWholeAtEveryWidth) {
  const QString subtitle = QStringLiteral("How much the cameras raised, counted over the whole history, not a sample.");
  for (const int width : {1400, 820, 520}) {
    SCOPED_TRACE(width);
    auto* action =
        new BarButton({QStringLiteral("download"), {}, QStringLiteral("Save as spreadsheet"), false, {}, [] {}});
    VavivizPage page(QStringLiteral("bar_chart"), QStringLiteral("Activity"), subtitle, {action}, {}, new QWidget);
    page.resize(width, 400);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QCoreApplication::processEvents();
    QStringList shown;
    for (const text_fit::Text& t : text_fit::_texts(&page)) shown << t.text;
    EXPECT_TRUE(shown.contains(subtitle)) << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Activity")));
    EXPECT_EQ(text_fit::cutTexts(&page).toStdString(), "");
    EXPECT_EQ(text_fit::elidedTexts(&page).toStdString(), "");
  }
}
