// The clip player with real libmpv under X: cloud clips from the fake cloud's media route, a card
// stretch through its relay, the picture's colours, the keys and the list.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <optional>

#include "app/platform/folders.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/day_strip.h"
#include "app/recordings/tests/recordings_fixture.h"
#include "app/ui/tests/text_fit.h"
#include "app/api/api_exception.h"
#include "app/api/sd_card.h"
#include "app/recordings/recordings_page.h"
#include "app/ui/bar_button.h"
#include "app/ui/spinner.h"
#include "app/ui/video_player.h"
#include "app/ui/video_view.h"

namespace {

using namespace page_test;
using rec_test::at;

constexpr int kDeadline = 30000;

class ClipPlayerTest : public CloudTest {
 protected:
  ClipPlayerTest() : CloudTest(rec_test::seed()) {}
  static void SetUpTestSuite() { ui::initVideoKit(); }

  QString media(const QString& key) const { return cloud.origin() + "/v2/media?key=" + key; }
  QList<Recording> gate() const {
    return {rec_test::clipAt("g1", "GATE1", at(9, 0), media("clips/gate-1.mp4")),
            rec_test::clipAt("g2", "GATE1", at(9, 7, 30), media("clips/gate-2.mp4")),
            rec_test::clipAt("g3", "GATE1", at(9, 30), media("clips/gate-3.mp4"))};
  }

  // A player whose owner follows its picks, as the wall screen does.
  std::unique_ptr<ClipPlayer> show(const Recording& clip, const QList<Recording>& list) {
    inputs.recording = clip;
    inputs.list = list;
    inputs.cameraName = "Gate";
    inputs.onPick = [this](const Recording& r) {
      picks << r.id;
      inputs.recording = r;
      player->setInputs(inputs);
    };
    inputs.onClose = [this] { ++closes; };
    auto p = std::make_unique<ClipPlayer>(inputs);
    player = p.get();
    p->resize(1280, 860);
    p->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(p.get()));
    return p;
  }
  bool playing() {
    return QTest::qWaitFor([&] { return player->duration() > 0 && player->position() > 0; }, kDeadline);
  }

  ClipPlayer::Inputs inputs;
  ClipPlayer* player = nullptr;
  QStringList picks;
  int closes = 0;
};

ui::VideoView* viewOf(ClipPlayer* p) { return p->picture()->findChild<ui::VideoView*>(); }

// The tooltip of the control row's third button (play, pause or waiting), as it shows now.
QString playButtonTip(ClipPlayer* p) {
  QCoreApplication::processEvents();
  for (auto* b : p->findChildren<ui::BarButton*>())
    if (b->isVisible() && (b->toolTip().endsWith(QStringLiteral("(Space)")) || b->objectName() == "playWaits"))
      return b->toolTip() + (b->enabledAction() ? QString() : QStringLiteral(" [off]"));
  return QString();
}

bool near(QRgb c, int r, int g, int b) {
  return std::abs(qRed(c) - r) < 60 && std::abs(qGreen(c) - g) < 60 && std::abs(qBlue(c) - b) < 60;
}

TEST_F(ClipPlayerTest, PlaysACloudClipWithItsHeaderAndMovesThroughTheList) {
  // The middle clip a minute long: it must not end (and open the next) before the pause below.
  rec_test::media().makeLongClip();
  QList<Recording> list = gate();
  list[1].url = media("clips/gate-2-long.mp4");
  auto owner = show(list[1], list);
  const QString header = player->headerText();
  for (const char* part : {"Gate", "Today · 09:07:30", "RECORDED", "2 of 3"})
    EXPECT_TRUE(header.contains(part)) << header.toStdString();
  ASSERT_TRUE(playing());
  EXPECT_NEAR(player->duration(), 60.0, 0.2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->timeText() != "00:00 / 01:00"; }, kDeadline))
      << player->timeText().toStdString();
  ASSERT_NE(player->dayStrip(), nullptr);
  EXPECT_TRUE(player->dayStrip()->headerLine().startsWith("Clip 2 of 3. The next starts by itself"));
  EXPECT_FALSE(cloud.requests("GET", "/v2/media").isEmpty());

  // The picture: blue in the first second, yellow after a seek to 1.5 s.
  player->player()->playOrPause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->playing(); }, kDeadline));
  player->player()->seek(0.5);
  ui::VideoView* view = viewOf(player);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QImage i = view->grab().toImage();
        return near(i.pixel(i.width() / 2, i.height() / 2), 0, 0, 255);
      },
      kDeadline));
  player->player()->seek(1.5);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QImage i = view->grab().toImage();
        return near(i.pixel(i.width() / 2, i.height() / 2), 255, 255, 0);
      },
      kDeadline));
  shoot(owner.get(), "clip-player.png");
  // Enlarged, the way back to the whole picture lies on a dark plate, not straight on the yellow.
  player->zoomBy(2.5, QPointF(view->width() / 2.0, view->height() / 2.0));
  auto* whole = player->picture()->findChild<ui::BarButton*>("wholePicture");
  ASSERT_NE(whole, nullptr);
  ASSERT_TRUE(whole->isVisible());
  const QImage zoomed = player->picture()->grab().toImage();
  const QPoint behind = whole->mapTo(player->picture(), QPoint(whole->width() / 2, 1));
  EXPECT_LT(qGray(zoomed.pixel(behind)), 60) << qGray(zoomed.pixel(behind));
  EXPECT_TRUE(near(zoomed.pixel(zoomed.width() / 2, zoomed.height() / 2), 255, 255, 0));
  shoot(owner.get(), "clip-player-zoomed.png");
  player->resetZoom();
  // A wait without words (the ring alone) leaves the picture bright: a card stretch played faster
  // than the camera sends it waits again and again, and must not blink.
  emit player->player()->bufferingChanged(true);
  ASSERT_TRUE(player->buffering());
  const QImage waiting = player->picture()->grab().toImage();
  EXPECT_TRUE(near(waiting.pixel(waiting.width() / 4, waiting.height() / 4), 255, 255, 0));
  emit player->player()->bufferingChanged(false);

  // Page Down opens the next; the end of that clip opens nothing more (it is the last).
  QTest::keyClick(player, Qt::Key_PageDown);
  EXPECT_EQ(picks, QStringList({"g3"}));
  EXPECT_EQ(player->recording().id, "g3");
  EXPECT_TRUE(player->headerText().contains("3 of 3"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->position() > 0; }, kDeadline));
  QTest::keyClick(player, Qt::Key_PageDown);  // no next clip: not handled
  EXPECT_EQ(picks, QStringList({"g3"}));
  QTest::keyClick(player, Qt::Key_PageUp);
  EXPECT_EQ(picks, QStringList({"g3", "g2"}));
}

// The next clip opens and plays: the player's pause at the end of the one before must not carry
// over to it (it sat on its first picture with a play symbol).
TEST_F(ClipPlayerTest, TheEndOfAClipOpensTheNextByItselfAndPlaysIt) {
  const QList<Recording> list = gate();
  auto owner = show(list[0], list);
  EXPECT_TRUE(QTest::qWaitFor([&] { return picks.contains("g2"); }, kDeadline)) << picks.join(",").toStdString();
  EXPECT_EQ(player->recording().id, "g2");
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->playing() && player->position() > 0.2; }, kDeadline))
      << player->timeText().toStdString();
}

// Closed as a clip ends: the wall screen hides the player and deletes it later, and the end that
// the player still reports in between must not open the next clip (the player came back).
TEST_F(ClipPlayerTest, AClipEndingAsThePlayerClosesOpensNoNext) {
  const QList<Recording> list = gate();
  auto owner = show(list[0], list);
  ASSERT_TRUE(playing());
  // Paused, so that only the end sent below can count.
  player->player()->playOrPause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->playing(); }, kDeadline));
  const QStringList before = picks;
  player->hide();
  emit player->player()->completed();
  EXPECT_EQ(picks, before);
}

// The last clip of a list plays to its end and stays there, on its last (yellow) picture, with
// the clip's own length.
TEST_F(ClipPlayerTest, TheLastClipEndsOnItsLastPictureWithItsOwnLength) {
  const QList<Recording> list = gate().mid(0, 2);
  auto owner = show(list[1], list);
  ASSERT_TRUE(playing());
  const double length = player->duration();
  ASSERT_GE(length, 0.9);
  QSignalSpy ended(player->player(), &ui::VideoPlayer::completed);
  ASSERT_TRUE(!ended.isEmpty() || ended.wait(kDeadline));
  EXPECT_EQ(player->duration(), length);
  EXPECT_TRUE(player->timeText().endsWith(" / " + ClipPlayer::_mmss(length))) << player->timeText().toStdString();
  EXPECT_EQ(player->timeText(), ClipPlayer::_mmss(length) + " / " + ClipPlayer::_mmss(length));
  EXPECT_TRUE(picks.isEmpty());
  EXPECT_FALSE(player->playing());
  // Drawn anew (the overlay resized), the picture is still the clip's last one.
  owner->resize(1200, 800);
  const QImage last = viewOf(player)->grab().toImage();
  EXPECT_TRUE(near(last.pixel(last.width() / 2, last.height() / 2), 255, 255, 0));
  shoot(owner.get(), "clip-player-ended.png");
}

TEST_F(ClipPlayerTest, ABrokenFileSaysItCannotBePlayed) {
  const Recording broken = rec_test::clipAt("b", "GATE1", at(9, 0), rec_test::media().broken);
  auto owner = show(broken, {broken});
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->error().has_value(); }, kDeadline));
  EXPECT_EQ(player->overlayText(), "This clip could not be played.");
}

// A file on this PC knows its length long before its first picture (seconds on a loaded PC): the
// ring over the black stays until the picture comes, as it does for a cloud clip.
TEST_F(ClipPlayerTest, TheWaitingRingStaysUntilTheFirstPicture) {
  const Recording local = rec_test::clipAt("l", "GATE1", at(9, 0), rec_test::media().clip);
  inputs.recording = local;
  inputs.list = {local};
  auto p = std::make_unique<ClipPlayer>(inputs);
  player = p.get();
  const auto ringShown = [&] { return !player->picture()->findChildren<ui::Spinner*>().isEmpty(); };
  EXPECT_TRUE(ringShown());
  // The length as the player tells it for a local file, before any picture. Not yet shown, the
  // player has opened nothing, so nothing of its own comes in between.
  emit player->player()->durationChanged(2.0);
  EXPECT_TRUE(ringShown());
  bool pictured = false;
  QObject::connect(player->player(), &ui::VideoPlayer::pictureShown, player, [&] { pictured = true; });
  p->resize(1280, 860);
  p->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(p.get()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return pictured; }, kDeadline));
  EXPECT_FALSE(ringShown());
  EXPECT_FALSE(player->error().has_value());
}

TEST_F(ClipPlayerTest, JumpsStopAtBothEndsAndSpeedsCycle) {
  const QList<Recording> list = gate();
  auto owner = show(list[1], list);
  ASSERT_TRUE(playing());
  player->player()->playOrPause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->playing(); }, kDeadline));
  QTest::keyClick(player, Qt::Key_Left);  // from under a second: to the start
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->position() < 0.05; }, kDeadline)) << player->position();
  QTest::keyClick(player, Qt::Key_Right);  // 5 s on a 2 s clip: to its end
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->position() > 1.8; }, kDeadline)) << player->position();
  // Speeds: 1 → 2 → 4 → 0.5 → 1, kept for the next clip.
  // The control row is built anew on each change: the shown speed button is the visible one.
  auto speed = [&] {
    for (auto* b : player->findChildren<ui::BarButton*>("speed"))
      if (b->isVisibleTo(player)) return b;
    return static_cast<ui::BarButton*>(nullptr);
  };
  ASSERT_NE(speed(), nullptr);
  EXPECT_EQ(speed()->label(), "Speed 1×");
  QStringList seen;
  for (int i = 0; i < 4; ++i) {
    speed()->press();
    seen << speed()->label();
  }
  EXPECT_EQ(seen, QStringList({"Speed 2×", "Speed 4×", "Speed 0.5×", "Speed 1×"}));
  player->_cycleSpeed();
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->player()->rate() == 2.0; }, kDeadline));
  QTest::keyClick(player, Qt::Key_PageUp);
  EXPECT_EQ(player->recording().id, "g1");
  EXPECT_DOUBLE_EQ(player->speed(), 2.0);
  // Keys: Space pauses and plays, Escape closes; repeats are not handled.
  QTest::keyClick(player, Qt::Key_Escape);
  EXPECT_EQ(closes, 1);
  // A click on the card does nothing; one on the dark backdrop closes.
  QTest::mouseClick(player->card(), Qt::LeftButton, {}, QPoint(4, player->card()->height() / 2));
  EXPECT_EQ(closes, 1);
  QTest::mouseClick(player, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(closes, 2);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
  QCoreApplication::sendEvent(player, &repeat);
  EXPECT_EQ(closes, 2);
  // Zoom: an enlarged picture offers the way back to the whole picture.
  EXPECT_EQ(button(player, "The picture is enlarged. Click for the whole picture"), nullptr);
  player->zoomBy(2.5, QPointF(player->picture()->width() / 2.0, player->picture()->height() / 2.0));
  ui::BarButton* whole = button(player, "The picture is enlarged. Click for the whole picture");
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->label(), "2.5×  whole picture");
  whole->press();
  EXPECT_TRUE(player->zoom().isIdentity());
  EXPECT_FALSE(whole->isVisible());
  // The seek bar: a press seeks at once; a drag moves the shown time and seeks at its end.
  player->_seekDrag(player->seekBar()->width() / 2.0);
  EXPECT_NEAR(player->seekFraction(), 0.5, 0.01);
  player->_seekRelease();
  EXPECT_FALSE(player->drag());
}

TEST_F(ClipPlayerTest, AClipNotInItsListHasNoPlaceAndNoNeighbours) {
  const QList<Recording> list = gate();
  Recording stray = rec_test::clipAt("s", "GATE1", at(9, 1), media("clips/gate-1.mp4"));
  auto owner = show(stray, list);
  EXPECT_FALSE(player->headerText().contains(" of "));
  QTest::keyClick(player, Qt::Key_PageDown);
  QTest::keyClick(player, Qt::Key_PageUp);
  EXPECT_TRUE(picks.isEmpty());
  for (const char* tip : {"The clip before (Page Up)", "The clip after (Page Down)"}) {
    ui::BarButton* b = button(player, tip);
    ASSERT_NE(b, nullptr) << tip;
    EXPECT_FALSE(b->enabledAction()) << tip;
  }
}

TEST_F(ClipPlayerTest, FileAndRemovalButtonsFollowTheKindOfClip) {
  const QString cloudUrl = media("clips/gate-1.mp4");
  auto noSave = [](Recording) -> QCoro::Task<QString> { co_return QString(); };
  auto noDelete = [](Recording) -> QCoro::Task<> { co_return; };
  struct Case {
    Recording clip;
    bool save, remove;
    QStringList shown, hidden;
  } cases[] = {
      {rec_test::clipAt("c1", "GATE1", at(9, 0), cloudUrl),
       true,
       true,
       {"Save to this PC", "Remove"},
       {"Show in folder"}},
      {rec_test::clipAt("c1", "GATE1", at(9, 0), cloudUrl), false, false, {}, {"Save to this PC", "Remove"}},
      {rec_test::clipAt("reel-GATE1-x", "GATE1", at(9, 0), cloudUrl), true, true, {"Save to this PC"}, {"Remove"}},
      {rec_test::clipAt("alert-7", "GATE1", at(9, 0), cloudUrl), true, true, {"Save to this PC"}, {"Remove"}},
      {rec_test::clipAt("/v/a.mp4", "GATE1", at(9, 0), rec_test::media().clip),
       true,
       true,
       {"Show in folder"},
       {"Save to this PC", "Remove"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip.id.toStdString());
    inputs.onSave = c.save ? std::function<QCoro::Task<QString>(Recording)>(noSave) : nullptr;
    inputs.onDelete = c.remove ? std::function<QCoro::Task<>(Recording)>(noDelete) : nullptr;
    auto owner = show(c.clip, {c.clip});
    const QStringList t = texts(player);
    for (const QString& x : c.shown) EXPECT_TRUE(t.contains(x)) << x;
    for (const QString& x : c.hidden) EXPECT_FALSE(t.contains(x)) << x;
  }
}

// A PC whose xdg-open finds no file manager: once it has ended, the player says so instead of
// doing nothing. The clip is alone in its list, so that its end opens no other clip meanwhile.
TEST_F(ClipPlayerTest, ShowInFolderWithAnOpenerThatFindsNothingSaysSo) {
  inputs.onSave = [](Recording) -> QCoro::Task<QString> {
    co_return QStringLiteral("/videos/Gate/Saved/Gate 2026-12-15 09.07.30.mp4");
  };
  inputs.onDelete = [](Recording) -> QCoro::Task<> { co_return; };
  const QList<Recording> list = gate();
  auto owner = show(list[1], {list[1]});
  // The player over the page beside the tool rail of a 1280 x 720 and a 1920 x 1080 window: the
  // note and every button's words whole.
  const auto wholeAtBothSizes = [&](const QString& name) {
    for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
      player->resize(window.width() - 92, window.height() - 74);
      QCoreApplication::processEvents();
      shoot(player, QStringLiteral("clip-player-%1-%2.png").arg(name).arg(window.width()));
      EXPECT_EQ(text_fit::cutTexts(player).toStdString(), "") << name.toStdString() << " " << window.width();
      EXPECT_EQ(text_fit::elidedTexts(player).toStdString(), "") << name.toStdString() << " " << window.width();
    }
    player->resize(1280, 860);
  };
  runTask(player->_save());
  EXPECT_TRUE(shows(player, "Saved to this PC. Click the folder to see it."));
  wholeAtBothSizes("saved");
  FakeOpener failing(true, 3);
  // A short folder, and one as long as a user's own (its path takes the note to a second line).
  const struct {
    const char* folder;
    const char* name;
  } folders[] = {{"/videos/Gate/Saved", "no-opener"},
                 {"/home/operator-of-the-station/Videos/Tarnwick Vaviviz/Gate/From the cloud", "no-opener-long"}};
  int opened = 0;
  for (const auto& row : folders) {
    const QString folder = QString::fromUtf8(row.folder);
    player->_showFile(folder + "/Gate 2026-12-15 09.07.30.mp4");
    ASSERT_TRUE(failing.waitFor(++opened));
    EXPECT_TRUE(QTest::qWaitFor([&] { return player->note() == noOpenerWords(folder); }, 10000)) << row.name;
    // As read: the path's no-break spaces read as blanks.
    EXPECT_TRUE(shows(player, noOpenerWords(folder).replace(QChar::Nbsp, QLatin1Char(' ')))) << row.name;
    wholeAtBothSizes(QString::fromUtf8(row.name));
  }
}

// An opener that takes long (xdg-open on a busy PC): the note says at once that the folder is
// opening, and keeps saying it until the opener has ended; then the outcome replaces it, also when
// the opener ended well (it may have shown nothing: the note names the folder).
TEST_F(ClipPlayerTest, ShowInFolderSaysItIsOpeningUntilTheOpenerEnds) {
  const Recording local = rec_test::clipAt("l", "GATE1", at(9, 0), "/videos/Gate/Gate 2026-12-15 09.07.30.mp4");
  auto owner = show(local, {local});
  const struct {
    int exitCode;
    std::optional<QString> after;
  } cases[] = {{3, noOpenerWords("/videos/Gate")}, {0, openedFolderWords("/videos/Gate")}};
  for (const auto& c : cases) {
    FakeOpener opener(true, c.exitCode, true);
    ui::BarButton* folder = button(player, "Show in folder");
    ASSERT_NE(folder, nullptr);
    folder->press();
    EXPECT_EQ(player->note(), openingFolderWords()) << c.exitCode;
    EXPECT_TRUE(shows(player, openingFolderWords())) << c.exitCode;
    ASSERT_TRUE(opener.waitFor(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(player->note(), openingFolderWords()) << c.exitCode;
    opener.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return player->note() != openingFolderWords(); }, 10000)) << c.exitCode;
    EXPECT_EQ(player->note(), c.after) << c.exitCode;
  }
}

TEST_F(ClipPlayerTest, SavingTurnsTheButtonIntoShowInFolderAndRemovalAsksFirst) {
  FakeOpener opener;
  QList<Recording> deleted;
  bool failSave = true;
  inputs.onSave = [&failSave](Recording) -> QCoro::Task<QString> {
    if (failSave) throw std::runtime_error("disk full");
    co_return QStringLiteral("/videos/Gate/Saved/Gate 2026-12-15 09.07.30.mp4");
  };
  inputs.onDelete = [&deleted](Recording r) -> QCoro::Task<> {
    deleted << r;
    throw ApiException(403, "You may not remove clips.");
    co_return;
  };
  const QList<Recording> list = gate();
  auto owner = show(list[1], list);
  runTask(player->_save());
  EXPECT_EQ(player->note(), "Could not save a copy. Try again.");
  failSave = false;
  runTask(player->_save());
  EXPECT_EQ(player->savedFile(), "/videos/Gate/Saved/Gate 2026-12-15 09.07.30.mp4");
  EXPECT_TRUE(shows(player, "Saved to this PC. Click the folder to see it."));
  ui::BarButton* folder = button(player, "Show in folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->toolTip(), "Show the saved copy in its folder");
  folder->press();
  ASSERT_TRUE(opener.waitFor(1));
  EXPECT_EQ(opener.opened(), QStringList({"/videos/Gate/Saved"}));
  {
    // A PC without xdg-open: the button says so instead of doing nothing.
    FakeOpener none(false);
    // The controls may have been rebuilt since: the button is looked up again.
    ui::BarButton* again = button(player, "Show in folder");
    ASSERT_NE(again, nullptr);
    again->press();
    EXPECT_EQ(player->note(), noOpenerWords("/videos/Gate/Saved"));
    EXPECT_TRUE(shows(player, noOpenerWords("/videos/Gate/Saved")));
  }

  // Remove → the question → "Yes, remove it" → the failure closes the question with its reason.
  button(player, "Remove")->press();
  EXPECT_TRUE(shows(player, "Remove this clip for good?"));
  button(player, "Keep it")->press();
  EXPECT_FALSE(player->confirmRemove());
  button(player, "Remove")->press();
  button(player, "Yes, remove it")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->removing() && !deleted.isEmpty(); }, kDeadline));
  EXPECT_EQ(deleted.first().id, "g2");
  EXPECT_EQ(player->note(), "You may not remove clips.");
  EXPECT_FALSE(player->confirmRemove());
  // Another clip: the saved copy and the note are gone.
  QTest::keyClick(player, Qt::Key_PageDown);
  EXPECT_FALSE(player->savedFile());
  EXPECT_FALSE(player->note());
}

// "Saved to this PC…" comes under the buttons without moving them or the picture: a click aimed at
// Remove as the note appears lands on Remove. The last clip of a day's list (the day strip takes
// height, so the card is at its narrowest), in the player over the page of a 1280 x 720 and a
// 1920 x 1080 window.
TEST_F(ClipPlayerTest, TheButtonsKeepTheirPlaceWhenTheNoteShows) {
  inputs.onSave = [](Recording) -> QCoro::Task<QString> {
    co_return QStringLiteral("/videos/Gate/Saved/Gate 2026-12-15 09.07.30.mp4");
  };
  inputs.onDelete = [](Recording) -> QCoro::Task<> { co_return; };
  const QList<Recording> list = gate();
  for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
    SCOPED_TRACE(window.width());
    auto owner = show(list[2], list);
    player->resize(window.width() - 92, window.height() - 74);
    QCoreApplication::processEvents();
    // Where each stands in the player: "name x,y width x height".
    const auto places = [&] {
      std::vector<std::string> out;
      const auto place = [&](const char* name, const QWidget* w) {
        const QPoint at = w ? w->mapTo(player, QPoint(0, 0)) : QPoint();
        out.push_back(QStringLiteral("%1 %2,%3 %4 x %5")
                          .arg(name)
                          .arg(at.x())
                          .arg(at.y())
                          .arg(w ? w->width() : 0)
                          .arg(w ? w->height() : 0)
                          .toStdString());
      };
      for (const char* words : {"The clip before (Page Up)", "Remove", "Speed 1×"})
        place(words, button(player, QString::fromUtf8(words)));
      place("picture", player->picture());
      return out;
    };
    const std::vector<std::string> before = places();
    ASSERT_NE(button(player, "Remove"), nullptr);
    shoot(player, QStringLiteral("clip-player-before-note-%1.png").arg(window.width()));
    runTask(player->_save());
    QCoreApplication::processEvents();
    ASSERT_TRUE(shows(player, "Saved to this PC. Click the folder to see it."));
    EXPECT_EQ(places(), before);
    EXPECT_EQ(text_fit::cutTexts(player).toStdString(), "");
    shoot(player, QStringLiteral("clip-player-with-note-%1.png").arg(window.width()));
  }
}

// The remove question over the last clip of a day's list (the day strip takes height, so the card
// is at its narrowest; being last, its end opens no other clip meanwhile), before and after a copy
// was saved: the question and its two buttons read whole in the player over the page of a
// 1280 x 720 and a 1920 x 1080 window, and so do the others.
TEST_F(ClipPlayerTest, TheRemoveQuestionReadsWholeBesideTheOtherButtons) {
  inputs.onSave = [](Recording) -> QCoro::Task<QString> {
    co_return QStringLiteral("/videos/Gate/Saved/Gate 2026-12-15 09.07.30.mp4");
  };
  inputs.onDelete = [](Recording) -> QCoro::Task<> { co_return; };
  const QList<Recording> list = gate();
  auto owner = show(list[2], list);
  const struct {
    const char* name;
    bool saved;
  } cases[] = {{"remove-question", false}, {"remove-question-saved", true}};
  for (const auto& c : cases) {
    if (c.saved) runTask(player->_save());
    ASSERT_NE(button(player, "Remove"), nullptr) << c.name;
    button(player, "Remove")->press();
    ASSERT_TRUE(player->confirmRemove()) << c.name;
    for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
      player->resize(window.width() - 92, window.height() - 74);
      QCoreApplication::processEvents();
      shoot(player, QStringLiteral("clip-player-%1-%2.png").arg(QString::fromUtf8(c.name)).arg(window.width()));
      EXPECT_TRUE(shows(player, "Remove this clip for good?")) << c.name << " " << window.width();
      for (const char* words : {"Yes, remove it", "Keep it", "Speed 1×"}) {
        ui::BarButton* b = button(player, QString::fromUtf8(words));
        ASSERT_NE(b, nullptr) << words;
        EXPECT_TRUE(b->isVisibleTo(player)) << words;
      }
      // A button narrower than its words draws them cut.
      for (ui::BarButton* b : all<ui::BarButton>(player))
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->label().toStdString() << " " << window.width();
      EXPECT_EQ(text_fit::cutTexts(player).toStdString(), "") << c.name << " " << window.width();
      EXPECT_EQ(text_fit::elidedTexts(player).toStdString(), "") << c.name << " " << window.width();
    }
    player->resize(1280, 860);
    button(player, "Keep it")->press();
    EXPECT_FALSE(player->confirmRemove()) << c.name;
  }
}

TEST_F(ClipPlayerTest, ACardClipIsFetchedFromTheCameraThenPlays) {
  auto repository = std::make_shared<SdCardRepository>(&client);
  const Camera gate = rec_test::cameras()[0];
  const SdSegment segment{"/card/c.ts", at(9, 58), 1200, true};
  const Recording clip = RecordingsPage::cardClip(repository, gate, segment, std::chrono::milliseconds(0));
  // The relay answers the play request late.
  cloud.script("POST", "/v2/streams/dev-gate/sd/play",
               {QJsonObject{{"delayMs", 800}, {"body", QJsonObject{{"playlist", QJsonValue()}}}}});
  inputs.onSave = [](Recording) -> QCoro::Task<QString> { co_return QString(); };
  auto owner = show(clip, {clip});
  EXPECT_TRUE(player->fetching());
  EXPECT_EQ(player->overlayText(), "Fetching from the camera’s card…");
  // Nothing to play yet: the play button waits with the picture, and cannot be pressed.
  EXPECT_EQ(playButtonTip(player), "Fetching from the camera’s card… [off]");
  EXPECT_EQ(player->dayStrip(), nullptr);
  EXPECT_TRUE(texts(player).contains("Save to this PC"));
  // The scripted late answer has no playlist: the relay's words.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->fetching(); }, kDeadline));
  EXPECT_EQ(player->error(), "The server returned nothing to play.");
  // Opened again, the real relay answers and the stretch plays with the session's token.
  inputs.recording = RecordingsPage::cardClip(repository, gate, segment, std::chrono::milliseconds(2000));
  player->setInputs(inputs);
  EXPECT_TRUE(player->fetching());
  ASSERT_TRUE(playing());
  EXPECT_FALSE(player->error());
  const QJsonArray all = cloud.requests();
  bool relayAuthorised = false;
  for (const QJsonValue& r : all) {
    const QJsonObject o = r.toObject();
    if (o["path"].toString().startsWith("/v2/sd-relay/") && o["path"].toString().endsWith(".ts"))
      relayAuthorised = relayAuthorised || o["headers"].toObject().contains("authorization") ||
                        o["headers"].toObject().contains("Authorization");
  }
  EXPECT_TRUE(relayAuthorised);
  EXPECT_EQ(rec_test::bodyOf(cloud.requests("POST", "/v2/streams/dev-gate/sd/play").last())["offset"].toDouble(), 2.0);
  // From 2 s into the segment of 1200 s.
  EXPECT_EQ(player->duration(), 1198);
  shoot(owner.get(), "clip-player-card.png");
}

// The relay answers at once, but the camera's first piece is still on its way: the card's words
// stay over the dimmed picture until the first picture, never a bare ring on black.
TEST_F(ClipPlayerTest, ACardClipKeepsItsWordsUntilItsFirstPicture) {
  auto repository = std::make_shared<SdCardRepository>(&client);
  const Camera gate = rec_test::cameras()[0];
  const SdSegment segment{"/card/c.ts", at(9, 58), 1200, true};
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{0}}});
  auto owner = show(RecordingsPage::cardClip(repository, gate, segment, std::chrono::milliseconds(0)), {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->fetching(); }, kDeadline));
  ASSERT_FALSE(player->error());
  // The held piece has been asked for: the player waits on it now.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const QJsonValue& r : cloud.requests()) {
          const QString path = r.toObject()["path"].toString();
          if (path.startsWith("/v2/sd-relay/") && path.endsWith("/0.ts")) return true;
        }
        return false;
      },
      kDeadline));
  EXPECT_EQ(player->position(), 0);
  EXPECT_EQ(player->overlayText(), "Fetching from the camera’s card…");
  EXPECT_TRUE(shows(player, "Fetching from the camera’s card…"));
  EXPECT_TRUE(shows(player, "The camera sends it at about normal speed."));
  EXPECT_EQ(playButtonTip(player), "Fetching from the camera’s card… [off]");
  shoot(owner.get(), "clip-player-card-first-piece.png");

  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{}}});
  ASSERT_TRUE(playing());
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->overlayText().isEmpty(); }, kDeadline));
  EXPECT_FALSE(shows(player, "Fetching from the camera’s card…"));
  // With its first picture the stretch plays, and the button pauses it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return playButtonTip(player) == "Pause (Space)"; }, kDeadline))
      << playButtonTip(player).toStdString();
}

// A card stretch arrives while the camera sends it, yet its seek bar spans the whole segment. A seek
// within what has arrived stays with the player; one past it asks the camera for the stretch from
// there and shows the card's fetching words until it plays from that moment. Without a way to ask,
// the player says that the part has not come yet.
TEST_F(ClipPlayerTest, ASeekPastWhatTheCardHasSentFetchesFromThere) {
  auto repository = std::make_shared<SdCardRepository>(&client);
  const Camera gate = rec_test::cameras()[0];
  const SdSegment segment{"/card/paced.ts", at(10, 30), 600, true};
  const auto plays = [&] { return cloud.requests("POST", "/v2/streams/dev-gate/sd/play"); };
  struct Case {
    const char* name;
    bool canAsk;
  };
  for (const Case& c : {Case{"asks the camera", true}, Case{"cannot ask", false}}) {
    SCOPED_TRACE(c.name);
    Recording clip = RecordingsPage::cardClip(repository, gate, segment, std::chrono::milliseconds(0));
    if (!c.canAsk) clip.card->from = nullptr;
    auto owner = show(clip, {clip});
    ASSERT_TRUE(playing());
    ASSERT_EQ(player->duration(), 600);
    const qsizetype asked = plays().size();

    // Paused, back to a moment it has: the player goes there, nothing is asked.
    player->player()->playOrPause();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->playing(); }, kDeadline));
    player->_seekTo(0.5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(player->position() - 0.5) < 0.05; }, kDeadline))
        << player->position();
    EXPECT_FALSE(player->fetching());
    EXPECT_EQ(plays().size(), asked);

    // A click at the middle of the bar: five minutes in, long before the camera gets there.
    const auto brightness = [&] {
      const QImage picture = player->picture()->grab().toImage();
      qint64 sum = 0;
      for (int y = 0; y < picture.height(); y += 8)
        for (int x = 0; x < picture.width(); x += 8) sum += qGray(picture.pixel(x, y));
      return double(sum) / double((picture.height() / 8 + 1) * (picture.width() / 8 + 1));
    };
    const double shown = brightness();
    player->_seekPress(player->seekBar()->width() / 2.0);
    if (!c.canAsk) {
      EXPECT_EQ(player->note(), "That part has not come from the camera yet.");
      EXPECT_TRUE(texts(player).contains("That part has not come from the camera yet."));
      EXPECT_EQ(plays().size(), asked);
      continue;
    }
    EXPECT_TRUE(player->fetching());
    EXPECT_EQ(player->overlayText(), "Fetching from the camera’s card…");
    EXPECT_EQ(player->position(), 300);
    EXPECT_EQ(player->timeText(), "05:00 / 10:00");
    // The picture of the old place, if still there, is dimmed under the words.
    EXPECT_LT(brightness(), shown * 0.5) << shown;
    ASSERT_TRUE(QTest::qWaitFor([&] { return plays().size() == asked + 1; }, kDeadline));
    EXPECT_EQ(rec_test::bodyOf(plays().last())["offset"].toDouble(), 300.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->fetching() && player->position() > 300.2; }, kDeadline))
        << player->overlayText() << " " << player->position();
    EXPECT_FALSE(player->error());
    EXPECT_EQ(player->duration(), 600);
    EXPECT_TRUE(player->timeText().startsWith("05:0")) << player->timeText();
    shoot(owner.get(), "clip-player-card-seek.png");

    // Back before that stretch: asked for again from there.
    player->_seekTo(60);
    EXPECT_TRUE(player->fetching());
    ASSERT_TRUE(QTest::qWaitFor([&] { return plays().size() == asked + 2; }, kDeadline));
    EXPECT_EQ(rec_test::bodyOf(plays().last())["offset"].toDouble(), 60.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->fetching() && player->position() > 60; }, kDeadline));
    EXPECT_LT(player->position(), 300);
  }
}

TEST_F(ClipPlayerTest, ALateCardAnswerForAnOlderOpenIsDropped) {
  auto repository = std::make_shared<SdCardRepository>(&client);
  const Camera gate = rec_test::cameras()[0];
  cloud.script("POST", "/v2/streams/dev-gate/sd/play",
               {QJsonObject{{"delayMs", 1500}, {"body", QJsonObject{{"error", "late"}}}, {"status", 500}}});
  const Recording card =
      RecordingsPage::cardClip(repository, gate, {"/card/c.ts", at(9, 58), 1200, true}, std::chrono::milliseconds(0));
  const QList<Recording> list = this->gate();
  auto owner = show(card, {card});
  const int opens = player->opens();
  // Another clip before the camera answers.
  inputs.recording = list[0];
  inputs.list = list;
  player->setInputs(inputs);
  EXPECT_EQ(player->opens(), opens + 1);
  EXPECT_FALSE(player->fetching());
  ASSERT_TRUE(playing());
  // A probe asked after the late request, and answered after a longer wait, comes back after it.
  ASSERT_EQ(cloud.requests("POST", "/v2/streams/dev-gate/sd/play").size(), 1);
  cloud.script("GET", "/v2/streams/dev-gate/sd/days",
               {QJsonObject{{"delayMs", 1600}, {"body", QJsonObject{{"days", QJsonArray{}}}}}});
  runTask(repository->days("dev-gate"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(player->error());
  EXPECT_FALSE(player->recording().source);  // still the cloud list, not the card
}
// The demo world's memory card, made as scripts/demo makes it: a segment of its newest day plays
// through the station's card client and the clip player.
TEST(DemoCard, ASegmentOfTheDemoCardPlays) {
  QTemporaryDir world;
  const auto run = [](const QString& script, const QStringList& arguments) {
    QProcess process;
    // The scripts' camera_sim is this build's, not whatever the default build folder holds.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(TVV_BUILD_DIR));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TVV_SOURCE_DIR "/scripts/") + script, arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << script.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
  };
  QString seedPath = run("demo-alerts", {TVV_SOURCE_DIR "/scripts/demo-seed.json", world.path()});
  seedPath = run("demo-clips", {seedPath, world.path()});
  QFile seedFile(seedPath);
  ASSERT_TRUE(seedFile.open(QIODevice::ReadOnly));
  const QJsonObject seed = QJsonDocument::fromJson(seedFile.readAll()).object();
  ASSERT_FALSE(seed.isEmpty());

  ScopedStationFolders folders;
  FakeCloudProcess cloud(seed);
  ApiClient client{secureStore(), cloud.origin()};
  Session session{&client};
  runTask(session.restore());
  runTask(session.signIn("demo@tarnwick.test", "wall-demo-2026"));
  ASSERT_EQ(session.phase(), SessionPhase::signedIn);
  auto repository = std::make_shared<SdCardRepository>(&client);
  const QList<QDate> days = runTask(repository->days("cam-1"));
  ASSERT_FALSE(days.isEmpty());
  // The newest day's first stretch of more than 20 minutes: just after midnight
  // today's stretches are only as long as the part of today that has passed.
  std::optional<SdSegment> segment;
  for (const QDate& day : days) {
    for (const SdSegment& stretch : runTask(repository->day("cam-1", day)))
      if (!segment && stretch.seconds > 1200) segment = stretch;
    if (segment) break;
  }
  ASSERT_TRUE(segment);
  const Camera door =
      *Camera::fromJson(QJsonObject{{"id", "cam-1"}, {"serial_number", "TEST-10000001-PRKBR"}, {"name", "Front door"}});

  ui::initVideoKit();
  ClipPlayer::Inputs inputs;
  inputs.recording = RecordingsPage::cardClip(repository, door, *segment, std::chrono::milliseconds(0));
  inputs.list = {inputs.recording};
  inputs.cameraName = door.name();
  ClipPlayer player(inputs);
  player.resize(1280, 720);
  player.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return player.position() > 0 || player.error(); }, kDeadline));
  EXPECT_GT(player.position(), 0.0) << player.overlayText().toStdString();
  // It plays on past the pieces listed at its start (the relay lists each later piece before the
  // camera has sent it) and past the card's three pieces, which come round with their times
  // starting over.
  EXPECT_TRUE(QTest::qWaitFor([&] { return player.position() > 8 || player.error(); }, kDeadline));
  EXPECT_GT(player.position(), 8.0) << player.overlayText().toStdString();
  // The stretch is as long as the segment that the card day shows, not the guess the player makes
  // from the few pieces the camera has sent so far.
  const int seconds = segment->seconds;
  EXPECT_EQ(player.duration(), seconds);
  EXPECT_TRUE(player.timeText().endsWith(" / " + ClipPlayer::_mmss(seconds))) << player.timeText().toStdString();
  shoot(&player, "demo-card-from-its-start.png");

  // A moment deep in the segment, as a click on the day's row asks: its stretch plays too (the
  // card's few pieces stand for the segment's whole length).
  ClipPlayer::Inputs later = inputs;
  later.recording = RecordingsPage::cardClip(repository, door, *segment, std::chrono::minutes(20));
  later.list = {later.recording};
  player.setInputs(later);
  EXPECT_TRUE(QTest::qWaitFor([&] { return player.position() > 0 || player.error(); }, kDeadline));
  EXPECT_GT(player.position(), 0.0) << player.overlayText().toStdString();
  EXPECT_EQ(player.duration(), seconds - 20 * 60);
}

}  // namespace
