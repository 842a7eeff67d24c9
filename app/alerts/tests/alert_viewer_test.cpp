/*
 * Drives the alert viewer in a shown window with fifty alerts and a fake cloud serving the
 * picture. open() builds the viewer with callbacks that note each lookup, step, play, live request
 * and close, and the step callback hands the new alert back to the viewer as its host must. key()
 * sends key events straight to the viewer, and settle() waits until its lookup is over. The
 * lookup's answers can be delayed or held back per alert id, which lets a test choose the order in
 * which they arrive.
 */
#include <QCoro/QCoroTimer>
#include <QKeyEvent>
#include <cmath>

#include "app/alerts/alert_viewer.h"
#include "app/ui/text_line.h"
#include "app/alerts/alerts_ui.h"
#include "app/ui/net_picture.h"
#include "app/ui/paint.h"
#include "app/ui/tests/page_fixture.h"

using namespace page_test;
using namespace std::chrono_literals;

namespace {

// The lookup's answer after `ms`, and not before `held` is let go; the alert's id goes into
// `answered` as it is handed over.
QCoro::Task<std::optional<Recording>> after(int ms, std::optional<Recording> answer, QString id,
                                            std::shared_ptr<QStringList> answered,
                                            std::shared_ptr<const QStringList> held) {
  // The parameters live in the coroutine's own frame, so the shared lists stay valid while it
  // sleeps. The id is noted just before the answer is returned, so a test that sees it still has
  // to let the event loop run.
  co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
  while (held->contains(id)) co_await QCoro::sleepFor(10ms);
  answered->append(id);
  co_return answer;
}

Recording clipOf(const VavivizAlert& a) {
  Recording r;
  // The prefix tells a clip's id from its alert's id in the lists the tests compare.
  r.id = "alert-" + a.id();
  r.vuid = a.cameraKey();
  r.occurredAt = a.time();
  r.url = a.videoUrl().value_or(QString());
  r.pictureUrl = a.pictureUrl();
  return r;
}

class ViewerTest : public CloudTest {
 protected:
  ViewerTest()
      : CloudTest(QJsonObject{
            {"media", QJsonObject{{"wide", QJsonObject{{"contentType", "image/png"}, {"file", widePicture()}}}}}}) {}
  // Static because it is called while the base class is still being built. The directory is static
  // too, so the file stays for the tests that follow.
  static QString widePicture() {
    static QTemporaryDir dir;
    QImage image(640, 360, QImage::Format_RGB32);
    // A gradient whose channels stay in range: red ends at 157 and green at 139.
    for (int y = 0; y < 360; ++y)
      for (int x = 0; x < 640; ++x) image.setPixel(x, y, qRgb(30 + x / 5, 50 + y / 4, 110));
    const QString path = dir.path() + "/wide.png";
    image.save(path);
    return path;
  }
  void SetUp() override {
    CloudTest::SetUp();
    const QDateTime now = QDateTime::currentDateTime();
    // Newest first, from a0 at one minute to a49 at fifty. Tests rely on the odd ones by index: a4
    // has no picture and a5 no camera key.
    for (int i = 0; i < 50; ++i) {
      const bool picture = i != 4;
      alerts << VavivizAlert(QString("a%1").arg(i), i % 3 ? "person" : "vehicle", i == 5 ? "" : "TWK0001",
                             now.addSecs(-60 * (i + 1)),
                             picture ? std::optional<QString>(mediaUrl(cloud.origin(), "wide")) : std::nullopt,
                             QString("https://clips.test/%1.mp4").arg(i));
    }
    window.resize(1280, 800);
    window.show();
  }
  void open(int index, int lookupMs = 0, bool found = true) {
    AlertViewer::Inputs in{alerts[index],
                           alerts,
                           [this](const QString& key) -> std::optional<QString> {
                             return key == "TWK0001" ? std::optional<QString>(cameraName) : std::nullopt;
                           },
                           [this, lookupMs, found](VavivizAlert a) -> QCoro::Task<std::optional<Recording>> {
                             asked << a.id();
                             // A delay set for an alert's id wins over the one given to open().
                             const int ms = delays.contains(a.id()) ? delays[a.id()] : lookupMs;
                             return after(ms, found ? std::optional<Recording>(clipOf(a)) : std::nullopt, a.id(),
                                          answered, held);
                           },
                           [this](const VavivizAlert& a) {
                             stepped << a.id();
                             // The viewer is only set after these inputs are made, which works
                             // because a step cannot happen before it exists.
                             viewer->setAlert(a, alerts);
                           },
                           [this](const Recording& r) { played << r.id; },
                           [this](const VavivizAlert& a) { live << a.id(); },
                           [this] { ++closes; }};
    viewer = new AlertViewer(in, &window);
    viewer->show();
    // Keyboard handling is tested next, so the test goes on only when the viewer has taken the
    // focus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->hasFocus(); }, 5000));
  }
  // Press and release carry the same repeat flag, as for a held key. sendEvent() delivers at once,
  // so the effect can be checked on the next line.
  void key(int k, bool repeat = false, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent down(QEvent::KeyPress, k, mods, QString(), repeat);
    QCoreApplication::sendEvent(viewer, &down);
    QKeyEvent up(QEvent::KeyRelease, k, mods, QString(), repeat);
    QCoreApplication::sendEvent(viewer, &up);
  }
  void settle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer->looking(); }, 10000));
  }

  QWidget window;
  QString cameraName = "Gate";
  AlertViewer* viewer = nullptr;
  QList<VavivizAlert> alerts;
  QStringList asked, stepped, played, live;
  // Shared, not a plain member, so that a lookup still sleeping when the test ends writes into a
  // list that exists.
  std::shared_ptr<QStringList> answered = std::make_shared<QStringList>();
  QMap<QString, int> delays;
  std::shared_ptr<QStringList> held = std::make_shared<QStringList>();  // answers kept back
  int closes = 0;
};

// As narrow as the wall between the camera list and the alerts panel of a 1280 window: the
// camera's name keeps its first ten characters (a shorter one stays whole) while the time and the
// tag give way.
TEST_F(ViewerTest, ANarrowHeaderKeepsTheCamerasNameReadable) {
  window.resize(585, 700);
  const struct {
    QString name, kept;
  } cases[] = {{"Front door", "Front door"}, {"Front door by the loading gate", "Front door…"}, {"Gate", "Gate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    // Set before open(), because the viewer asks for the name through the callback.
    cameraName = c.name;
    open(2);
    ui::TextLine* camera = nullptr;
    for (auto* l : viewer->findChildren<ui::TextLine*>())
      if (l->text() == c.name) camera = l;
    ASSERT_NE(camera, nullptr);
    QCoreApplication::processEvents();
    // The measured text width can have a fraction while a widget's width is whole, so it is
    // rounded down before comparing.
    EXPECT_GE(camera->width(), int(std::floor(ui::textSize(camera->style(), c.kept).width())));
    QWidget* when = viewer->findChild<QWidget*>("when");
    ASSERT_NE(when, nullptr);
    EXPECT_LT(when->width(), when->sizeHint().width()) << "the time gives way";
    if (c.name.size() > 10) shoot(&window, "alert-viewer-narrow.png");
    // Each case needs a viewer of its own; one left behind would remain in the window beside the
    // next.
    delete viewer;
    viewer = nullptr;
  }
}

TEST_F(ViewerTest, ShowsThePlaceStepsAndPlays) {
  // Index 2 is the third place. The delay of 300 ms leaves time to check the texts shown during
  // the lookup.
  open(2, 300);
  EXPECT_EQ(viewer->placeText(), "3 of 50");
  EXPECT_TRUE(shows(viewer, "Looking for its clip…"));
  EXPECT_TRUE(shows(viewer, "Gate"));
  EXPECT_TRUE(shows(viewer, "WHAT WAS DETECTED"));
  {
    // The header keeps its free space after the tag, not after the camera name.
    auto line = [&](const QString& text) -> QWidget* {
      for (auto* l : viewer->findChildren<ui::TextLine*>())
        if (l->text() == text) return l;
      return nullptr;
    };
    QWidget* camera = line("Gate");
    QWidget* tag = line("WHAT WAS DETECTED");
    QWidget* place = viewer->findChild<QWidget*>("place");
    ASSERT_TRUE(camera && tag && place);
    EXPECT_LE(tag->geometry().left() - camera->geometry().right(), 300);
    EXPECT_GT(place->geometry().left() - tag->geometry().right(), 40);
  }
  // Space and Enter are ignored while the lookup runs.
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_TRUE(played.isEmpty());
  settle();
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->picture()->state() == ui::NetPicture::State::loaded; }, 10000));
  EXPECT_NE(button(viewer, "Play the clip"), nullptr);
  shoot(&window, "alert-viewer.png");
  // The keypad's Enter does not play; Space and the main Enter do; key-ups and repeats pass on.
  key(Qt::Key_Enter, false, Qt::KeypadModifier);
  key(Qt::Key_Return, false, Qt::KeypadModifier);
  EXPECT_TRUE(played.isEmpty());
  // Each of the two keys plays once, so the same clip is noted twice.
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_EQ(played, QStringList({"alert-a2", "alert-a2"}));
  key(Qt::Key_Space, true);
  EXPECT_EQ(played.size(), 2);

  // A held arrow steps once.
  key(Qt::Key_Left);
  key(Qt::Key_Left, true);
  key(Qt::Key_Left, true);
  EXPECT_EQ(stepped, QStringList({"a3"}));
  EXPECT_EQ(viewer->placeText(), "4 of 50");
  // Each step starts a lookup of its own, yet stepping on is possible while it runs.
  EXPECT_TRUE(viewer->looking());
  key(Qt::Key_Right);
  EXPECT_EQ(stepped, QStringList({"a3", "a2"}));
  button(viewer, "Earlier alert")->press();
  EXPECT_EQ(stepped.last(), "a3");

  button(viewer, "See the camera live")->press();
  EXPECT_EQ(live, QStringList({"a3"}));
  key(Qt::Key_Escape);
  EXPECT_EQ(closes, 1);
}

TEST_F(ViewerTest, FirstAndLastAndAnAlertNoLongerListed) {
  // Index 0 is the newest, so nothing later exists and Right must do nothing.
  open(0);
  EXPECT_FALSE(button(viewer, "Later alert")->enabledAction());
  EXPECT_TRUE(button(viewer, "Earlier alert")->enabledAction());
  key(Qt::Key_Right);
  EXPECT_TRUE(stepped.isEmpty());
  viewer->setAlert(alerts[49], alerts);
  EXPECT_FALSE(button(viewer, "Earlier alert")->enabledAction());
  key(Qt::Key_Left);
  EXPECT_TRUE(stepped.isEmpty());
  EXPECT_EQ(viewer->placeText(), "50 of 50");

  // Aged out of the list: no place, no steps, arrows ignored.
  viewer->setAlert(alerts[10], alerts.mid(0, 5));
  EXPECT_EQ(viewer->placeText(), "");
  // The event loop has not run since the change, so widgets waiting for deferred deletion are
  // removed by hand before looking for the place.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(viewer->findChild<QWidget*>("place"), nullptr);
  EXPECT_FALSE(button(viewer, "Earlier alert")->enabledAction());
  EXPECT_FALSE(button(viewer, "Later alert")->enabledAction());
  key(Qt::Key_Left);
  key(Qt::Key_Right);
  EXPECT_TRUE(stepped.isEmpty());
}

TEST_F(ViewerTest, ALateAnswerForAnEarlierStepIsDropped) {
  // The answer for a2 is kept back while the other two take 50 ms, so the oldest lookup is the
  // last to finish.
  held->append("a2");
  delays["a3"] = 50;
  delays["a4"] = 50;
  open(2);
  key(Qt::Key_Left);  // a3
  key(Qt::Key_Left);  // a4
  // Taken once a4, which has no picture, is shown; the same count further down proves that nothing
  // was loaded for it.
  const int requestsAtA4 = viewer->picture()->requestsStarted();
  settle();
  ASSERT_TRUE(viewer->clip().has_value());
  EXPECT_EQ(viewer->clip()->id, "alert-a4");
  EXPECT_FALSE(answered->contains("a2"));
  // a2's answer arrives after a4's, and is handed to the viewer: it changes nothing.
  held->clear();
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered->contains("a2"); }, 10000));
  QCoreApplication::processEvents();
  // The answers of a3 and a4 came first and a2's makes three, so the late one was delivered and
  // not merely missing.
  EXPECT_EQ(answered->size(), 3);
  EXPECT_EQ(answered->last(), "a2");
  EXPECT_FALSE(viewer->looking());
  ASSERT_TRUE(viewer->clip().has_value());
  EXPECT_EQ(viewer->clip()->id, "alert-a4");
  EXPECT_EQ(viewer->alert().id(), "a4");
  // An alert without a picture shows the placeholder and loads nothing; no camera key: no live.
  EXPECT_TRUE(shows(viewer, "No picture came with this alert."));
  EXPECT_EQ(viewer->picture()->state(), ui::NetPicture::State::empty);
  EXPECT_FALSE(viewer->picture()->showsPicture());
  EXPECT_EQ(viewer->picture()->requestsStarted(), requestsAtA4);
  // a5 has an empty camera key, so there is no name to find and no camera to open.
  viewer->setAlert(alerts[5], alerts);
  EXPECT_EQ(button(viewer, "See the camera live"), nullptr);
  EXPECT_TRUE(shows(viewer, "Unknown camera"));
}

TEST_F(ViewerTest, NothingFoundAndAPictureThatFails) {
  // Replaced before open(), which copies the list. The picture's address is a local port expected
  // to refuse the connection, so loading ends as failed.
  alerts[7] =
      VavivizAlert("a7", "vehicle", "TWK0001", QDateTime::currentDateTime(), QString("http://127.0.0.1:1/x.jpg"));
  open(7, 0, false);
  settle();
  EXPECT_TRUE(shows(viewer, "No clip was stored for this moment"));
  // With no clip found, Space has nothing to play even though the lookup is over.
  key(Qt::Key_Space);
  EXPECT_TRUE(played.isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->picture()->state() == ui::NetPicture::State::failed; }, 20000));
  EXPECT_TRUE(shows(viewer, "The picture could not be loaded."));
}

TEST_F(ViewerTest, BackdropClosesAndTheCardDoesNot) {
  open(1);
  const QRect card = viewer->cardRect();
  QTest::mouseClick(viewer, Qt::LeftButton, {}, card.center());
  EXPECT_EQ(closes, 0);
  // Positions are relative to the viewer, which reaches beyond its card; this point near the
  // corner lies on the backdrop.
  QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(closes, 1);
}

}  // namespace
