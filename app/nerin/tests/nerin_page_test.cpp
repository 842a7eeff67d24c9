#include <QFontMetricsF>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include <cmath>

#include "app/api/activity.h"
#include "app/api/nerin.h"
#include "app/api/vaviviz_alert.h"
#include "app/nerin/nerin_page.h"
#include "app/nerin/nerin_turn_view.h"
#include "app/platform/folders.h"
#include "app/ui/charts.h"
#include "app/ui/lazy_list.h"
#include "app/ui/paint.h"
#include "app/ui/show_picture.h"
#include "app/ui/tests/page_fixture.h"
#include "app/ui/tests/text_fit.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

using namespace page_test;

namespace {

QJsonObject nerinSeed() {
  // Last night's: the starter asks about last night.
  const QString night = QDateTime(QDate::currentDate(), QTime(2, 0)).toUTC().toString(Qt::ISODate);
  return QJsonObject{
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK1"}, {"name", "Front door"}, {"online", true}}}},
      {"alerts", QJsonArray{QJsonObject{{"id", "a1"},
                                        {"created_at", night},
                                        {"label", "person"},
                                        {"vuid", "TWK1"},
                                        {"payload", QJsonObject{{"cover_key", "c1"}}}}}},
      {"insights",
       QJsonObject{{"shown", 12},
                   {"suppressed", 2},
                   {"by_label", QJsonObject{{"motion", 50}, {"person", 6}, {"doorbell", 3}, {"camera_offline", 9}}},
                   {"by_camera", QJsonArray{QJsonObject{{"vuid", "NOPE"}, {"count", 7}}}},
                   {"by_hour", QJsonArray{0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
                   {"by_day", QJsonArray{}}}},
  };
}

QList<VavivizAlert> someAlerts() {
  const QDateTime now = QDateTime::currentDateTime();
  return {
      VavivizAlert("r1", "doorbell", "TWK1", now.addSecs(-30)), VavivizAlert("r2", "person", "TWK1", now.addSecs(-60)),
      VavivizAlert("r3", "motion", "TWK2", now.addSecs(-90)), VavivizAlert("r4", "vehicle", "TWK2", now.addSecs(-120))};
}

class NerinPageTest : public CloudTest {
 protected:
  explicit NerinPageTest(QJsonObject seed = nerinSeed()) : CloudTest(std::move(seed)) {}
  std::unique_ptr<NerinPage> open(QList<VavivizAlert> alerts = someAlerts(), int width = 1400, int height = 900) {
    NerinPage::Inputs in{&chat,
                         [this]() { return repository.load(30); },
                         [alerts] { return alerts; },
                         [](const QString& key) -> std::optional<QString> {
                           return key == "TWK1" ? std::optional<QString>("Front door") : std::nullopt;
                         },
                         [this](const QString& s) { named << s; },
                         [this](const VavivizAlert& a) { shown << a.id(); }};
    auto page = std::make_unique<NerinPage>(in);
    page->resize(width, height);
    page->show();
    return page;
  }
  void settleCounts(NerinPage& page) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.counts() || page.countsError(); }, 10000));
  }
  void settleChat() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.busy(); }, 20000));
  }

  FakeOpener opener;
  NerinChat chat{&client};
  ActivityRepository repository{&client};
  QStringList named, shown;
};

TEST_F(NerinPageTest, AStarterAsksAndTheAnswerShowsWithItsPictures) {
  auto page = open();
  settleCounts(*page);
  ASSERT_TRUE(QTest::qWaitFor([&] { return chat.credits().has_value(); }, 10000));
  EXPECT_EQ(*chat.credits(), "50 of 50 questions left this month.");
  click(all<ui::Chip>(page.get()).value(0));
  EXPECT_TRUE(chat.busy());
  EXPECT_TRUE(shows(page.get(), "Nerin is looking through your footage…"));
  // While in flight: Enter and starters do nothing and leave the field as it is.
  page->questionField()->setPlainText("Another");
  page->_send();
  EXPECT_EQ(page->questionField()->toPlainText(), "Another");
  settleChat();
  const QJsonArray asked = cloud.requests("POST", "/v2/alerts/ask");
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(asked[0].toObject()["body"].toString().toUtf8()).object()["question"].toString(),
            "Was anyone here last night?");
  ASSERT_TRUE(QTest::qWaitFor([&] { return chat.credits() == QString("49 of 50 questions left this month."); }, 10000));
  EXPECT_TRUE(shows(page.get(), "PICTURES NERIN USED · CLICK TO ENLARGE"));
  EXPECT_TRUE(shows(page.get(), "49 of 50 questions left this month."));
  EXPECT_EQ(all<EvidenceThumb>(page.get()).size(), 1);
  page->questionField()->clear();
  shoot(page.get(), "assistant.png");

  // Saving the answer: its text and CR LF, in UTF-8.
  runTask(page->_saveAnswer(chat.turns().last()));
  EXPECT_EQ(page->saveMessage(), QString("Saved in Documents › Tarnwick Vaviviz."));
  const QStringList files = documents(folders);
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith("Nerin ") && files[0].endsWith(".txt"));
  EXPECT_EQ(readFile(documentsFolder() + "/" + files[0]), (chat.turns().last().text + "\r\n").toUtf8());
  ASSERT_TRUE(opener.waitFor(1));

  // "New conversation" clears it.
  button(page.get(), "New conversation")->press();
  EXPECT_TRUE(chat.turns().isEmpty());
}

// A long answer, taller than the conversation box, comes into view from its first words rather
// than from its pictures and "Save as a file" at its end: in the page of a 1920 x 1080 and of a
// 1280 x 720 window.
TEST_F(NerinPageTest, ANewAnswerComesIntoViewFromItsStart) {
  QJsonArray evidence;
  for (int i = 0; i < 12; ++i)
    evidence << QJsonObject{{"camera", "Front door"}, {"label", "person"}, {"picture", mediaUrl(cloud.origin(), "c1")}};
  QStringList paragraphs;
  for (int i = 0; i < 6; ++i)
    paragraphs << QStringLiteral(
                      "Someone walked up the drive at 02:%1 and stood by the door for a while before "
                      "leaving towards the gate.")
                      .arg(10 + i);
  const QString answer = QStringLiteral("Yes, one person. ") + paragraphs.join("\n\n");
  const QJsonObject reply{{"body", QJsonObject{{"answer", answer}, {"evidence", evidence}}}};
  cloud.script("POST", "/v2/alerts/ask", QJsonArray{reply, reply});

  struct Size {
    int width;
    int height;
  };
  for (const Size size : {Size{1828, 1000}, Size{1188, 640}}) {
    auto page = open(someAlerts(), size.width, size.height);
    page->_send(QString("Was anyone here last night?"));
    settleChat();
    QScrollArea* scroller = nullptr;
    const auto glided = [&] {
      scroller = nullptr;
      for (auto* area : page->findChildren<QScrollArea*>("conversation"))
        if (area->isVisible()) scroller = area;
      if (!scroller || scroller->verticalScrollBar()->value() == 0) return false;
      for (const auto* anim : scroller->findChildren<QVariantAnimation*>())
        if (anim->state() == QAbstractAnimation::Running) return false;
      return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(glided, 5000)) << "page " << size.width << " x " << size.height;
    const auto turns = scroller->widget()->findChildren<NerinTurnView*>(Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(turns.isEmpty());
    const QWidget* newest = turns.last();
    // Only a box smaller than the answer can hide its start.
    EXPECT_GT(newest->height(), scroller->viewport()->height()) << "page " << size.width;
    const int top = newest->mapTo(scroller->viewport(), QPoint(0, 0)).y();
    EXPECT_GE(top, 0) << "page " << size.width;
    EXPECT_LT(top, scroller->viewport()->height() / 2) << "page " << size.width;
    shoot(page.get(), QStringLiteral("nerin_answer_%1.png").arg(size.width));
  }
}

// Once a question is asked, the conversation above keeps to its three parts of the right column's
// height and the recent detections below to their two: in the page of a 1280 x 720 window the
// conversation's own height had left the list its title and no row to click.
TEST_F(NerinPageTest, TheRecentListKeepsItsShareBesideAConversation) {
  struct Size {
    int width;
    int height;
  };
  for (const Size size : {Size{1188, 640}, Size{1828, 1000}}) {
    auto page = open(someAlerts(), size.width, size.height);
    settleCounts(*page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.credits().has_value(); }, 10000));
    const std::optional<QString> before = chat.credits();
    page->_send(QString("Was anyone here last night?"));
    settleChat();
    // The credits read after the answer rebuild the page once more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.credits() != before; }, 10000));
    shoot(page.get(), QStringLiteral("nerin_answer_recent_%1.png").arg(size.width));
    const QWidget* recent = page->findChild<QWidget*>("recent");
    const QWidget* rows = page->findChild<QWidget*>("recentRows");
    ASSERT_NE(recent, nullptr);
    ASSERT_NE(rows, nullptr);
    const QWidget* right = recent->parentWidget();
    // Two rows of 40 at least, and about two fifths of the column (its gap aside).
    EXPECT_GE(rows->height(), 80) << size.width;
    EXPECT_NEAR(recent->height(), (right->height() - 12) * 2 / 5, 2) << size.width;
  }
}

TEST_F(NerinPageTest, BlankQuestionsAndTheLengthLimit) {
  auto page = open();
  page->questionField()->setPlainText("   \n  ");
  QTest::keyClick(page->questionField(), Qt::Key_Return);
  EXPECT_TRUE(chat.turns().isEmpty());
  EXPECT_EQ(cloud.requests("POST", "/v2/alerts/ask").size(), 0);
  page->questionField()->setPlainText(QString(500, 'a'));
  page->questionField()->moveCursor(QTextCursor::End);
  QTest::keyClicks(page->questionField(), "b");
  EXPECT_EQ(page->questionField()->toPlainText().size(), 500);
  // Enter sends the field; "New conversation" while in flight leaves the conversation alone.
  page->questionField()->setPlainText(" How many people today? ");
  QTest::keyClick(page->questionField(), Qt::Key_Return);
  EXPECT_EQ(page->questionField()->toPlainText(), "");
  ASSERT_EQ(chat.turns().size(), 1);
  EXPECT_EQ(chat.turns()[0].text, "How many people today?");
  chat.clear();
  EXPECT_EQ(chat.turns().size(), 1);
  settleChat();
}

TEST_F(NerinPageTest, ErrorTurnsForAnEmptyAnswerAndForNoQuestionsLeft) {
  cloud.script(
      "POST", "/v2/alerts/ask",
      QJsonArray{QJsonObject{{"body", QJsonObject{{"answer", ""}, {"evidence", QJsonArray{}}}}},
                 QJsonObject{{"status", 429},
                             {"body", QJsonObject{{"error", "You have used all your questions this month."}}}}});
  auto page = open();
  page->_send(QString("One"));
  settleChat();
  page->_send(QString("Two"));
  settleChat();
  ASSERT_EQ(chat.turns().size(), 4);
  EXPECT_TRUE(chat.turns()[1].isError);
  EXPECT_EQ(chat.turns()[1].text, "Nerin gave no answer. Try asking again.");
  EXPECT_EQ(chat.turns()[3].text, "You have used all your questions this month.");
  // Error turns never offer "Save as a file".
  EXPECT_EQ(button(page.get(), "Save as a file"), nullptr);
}

TEST_F(NerinPageTest, CountsKindsAndTheRecentList) {
  auto page = open();
  settleCounts(*page);
  EXPECT_TRUE(page->countsShown());
  EXPECT_TRUE(shows(page.get(), "Most activity is around 02:00, in this PC’s time."));
  EXPECT_TRUE(shows(page.get(), "NOPE"));  // an unknown busiest camera shows its key
  // The kinds never given a bar.
  auto* kinds = page->findChild<ui::RankBars*>("kinds");
  ASSERT_NE(kinds, nullptr);
  EXPECT_EQ(kinds->findChildren<ui::HoverRow*>().size(), 2);
  EXPECT_EQ(page->recentTitle(), "Recent detections");
  EXPECT_EQ(page->recentAlerts().size(), 2);  // doorbell and motion are not detections
  page->pickKind("doorbell");
  EXPECT_EQ(page->recentTitle(), "Recent · Doorbell");
  ASSERT_EQ(page->recentAlerts().size(), 1);
  EXPECT_EQ(page->recentAlerts()[0].id(), "r1");
  page->pickKind("doorbell");
  EXPECT_EQ(page->kindFilter(), std::nullopt);
  page->pickCamera("TWK2");
  page->pickKind("motion");
  EXPECT_EQ(page->recentTitle(), "Recent · Motion · TWK2");
  // Narrower than 1000: no counts, the filters stay; "Show all" clears them.
  page->resize(999, 900);
  QTest::qWait(20);
  EXPECT_FALSE(page->countsShown());
  EXPECT_EQ(page->findChild<QWidget*>("counts"), nullptr);
  EXPECT_EQ(page->recentTitle(), "Recent · Motion · TWK2");
  button(page.get(), "Show all")->press();
  EXPECT_EQ(page->recentTitle(), "Recent detections");
  click(rowWith(page.get(), "Person"));
  EXPECT_EQ(shown, QStringList({"r2"}));

  auto empty = open({}, 1400);
  EXPECT_TRUE(shows(empty.get(), "From the newest 0 alerts. Click one to see it."));
  EXPECT_TRUE(shows(empty.get(), "No detections among the newest alerts."));
}

// The count tiles at the page's width in a 1280, a 1440 and a 1920 wide window: every label and
// note whole, the tiles going onto a second row rather than clipping them.
TEST_F(NerinPageTest, CountTilesShowTheirWordsWhole) {
  for (const int width : {1188, 1348, 1828}) {
    auto page = open(someAlerts(), width);
    settleCounts(*page);
    const auto whole = [&] {
      // StatTile has no meta-object of its own: findChildren<StatTile*> would take every widget.
      QList<const ui::StatTile*> tiles;
      for (const QWidget* w : page->findChildren<QWidget*>())
        if (const auto* t = dynamic_cast<const ui::StatTile*>(w)) tiles << t;
      if (tiles.size() != 5) return false;
      for (const ui::StatTile* t : tiles) {
        const qreal room = t->width() - 32;
        if (ui::textSize(ui::T::label(), t->label()).width() > room) return false;
        if (ui::textSize(ui::T::caption(), t->note()).width() > room) return false;
      }
      return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(whole, 2000)) << "page width " << width;
    shoot(page.get(), QStringLiteral("nerin_counts_%1.png").arg(width));
  }
}

// The starters in the page of a 1280 x 720 window (beside the alerts panel too), of a 1920 x 1080
// one and of the smallest window: each chip's words whole within the chip, and each chip whole
// within the view that shows it.
TEST_F(NerinPageTest, StartersReadWholeAtBothScreenSizes) {
  struct Size {
    int width;
    int height;
    const char* name;
  };
  for (const Size size :
       {Size{1188, 640, "1280"}, Size{828, 640, "1280_alerts"}, Size{1828, 1000, "1920"}, Size{868, 526, "960"}}) {
    auto page = open(someAlerts(), size.width, size.height);
    settleCounts(*page);
    const QList<ui::Chip*> starters = all<ui::Chip>(page.get());
    ASSERT_EQ(starters.size(), 6) << size.name;
    QWidget* view = starters[0];
    while (view && !qobject_cast<QScrollArea*>(view)) view = view->parentWidget();
    ASSERT_NE(view, nullptr);
    const auto whole = [&] { return text_fit::cutTexts(view).isEmpty() && text_fit::elidedTexts(view).isEmpty(); };
    EXPECT_TRUE(QTest::qWaitFor(whole, 2000)) << size.name << "\n"
                                              << text_fit::cutTexts(view).toStdString() << "\n"
                                              << text_fit::elidedTexts(view).toStdString();
    shoot(page.get(), QStringLiteral("nerin_starters_%1.png").arg(size.name));
  }
}

// An account whose plan gives 20 questions a month.
class PlannedNerinPageTest : public NerinPageTest {
 protected:
  PlannedNerinPageTest() : NerinPageTest(withPlan()) {}
  static QJsonObject withPlan() {
    QJsonObject seed = nerinSeed();
    QJsonObject account = page_test::account();
    account["subscription"] =
        QJsonObject{{"plan", QJsonObject{{"name", "Basic"},
                                         {"features", QJsonArray{QJsonObject{{"feature_key", "ai_credits_monthly"},
                                                                             {"feature_value", "20"}}}}}},
                    {"status", "active"}};
    seed["accounts"] = QJsonArray{account};
    return seed;
  }
};

// The header counts the plan's questions, whole in the page of a 1280 x 720 window (also beside
// the alerts panel) and of a 1920 x 1080 one.
TEST_F(PlannedNerinPageTest, TheAllowanceLineCountsThePlansQuestionsWhole) {
  struct Size {
    int width;
    int height;
    const char* name;
  };
  for (const Size size : {Size{1188, 646, "1280"}, Size{828, 646, "1280_alerts"}, Size{1828, 1006, "1920"}}) {
    auto page = open(someAlerts(), size.width, size.height);
    settleCounts(*page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<ui::TextLine*>("credits") != nullptr; }, 10000));
    auto* line = page->findChild<ui::TextLine*>("credits");
    EXPECT_EQ(line->text(), "20 of 20 questions left this month.");
    // Its words fit the line, and the line lies inside the page.
    EXPECT_LE(std::ceil(QFontMetricsF(line->style().font).horizontalAdvance(line->text())),
              line->contentsRect().width() + 1)
        << size.name;
    EXPECT_TRUE(page->rect().contains(QRect(line->mapTo(page.get(), QPoint()), line->size()))) << size.name;
    shoot(page.get(), QStringLiteral("nerin_allowance_%1.png").arg(size.name));
  }
}

TEST(NerinTurnViews, EvidenceThumbsAndButtons) {
  NerinTurn answer;
  answer.text = "**Yes**";
  for (int i = 0; i < 15; ++i)
    answer.evidence << NerinEvidence{QString("Cam %1").arg(i), "person", QDateTime(QDate(2026, 3, 5), QTime(18, 5)),
                                     i == 0 ? QString() : QString("http://127.0.0.1:1/%1.jpg").arg(i)};
  answer.evidence[1].at.reset();
  QList<NerinEvidence> opened;
  int saves = 0;
  NerinTurnView view(
      answer, [&](const NerinEvidence& e) { opened << e; }, [&] { ++saves; });
  const auto thumbs = all<EvidenceThumb>(&view);
  ASSERT_EQ(thumbs.size(), 12);
  EXPECT_FALSE(thumbs[0]->clickable());
  EXPECT_EQ(thumbs[0]->toolTip(), "Cam 0 · person · 18:05");
  EXPECT_EQ(thumbs[1]->toolTip(), "Cam 1 · person");
  EXPECT_TRUE(thumbs[1]->clickable());
  EXPECT_EQ(EvidenceThumb::tooltipText(NerinEvidence{}), "");
  EXPECT_NE(button(&view, "Save as a file"), nullptr);

  NerinTurn error;
  error.text = "Nerin could not answer just now. Try again.";
  error.isError = true;
  NerinTurnView errorView(error, {}, [&] { ++saves; });
  EXPECT_EQ(button(&errorView, "Save as a file"), nullptr);
  NerinTurnView noSave(answer, {});
  EXPECT_EQ(button(&noSave, "Save as a file"), nullptr);
  NerinTurn question;
  question.isQuestion = true;
  question.text = "Anyone?";
  NerinTurnView questionView(question, {}, [&] { ++saves; });
  EXPECT_EQ(all<EvidenceThumb>(&questionView).size(), 0);
  EXPECT_EQ(questionView.findChildren<ui::BarButton*>().size(), 0);
}

TEST_F(NerinPageTest, PictureDialogAndAFailedSave) {
  auto page = open();
  page->_openEvidence(NerinEvidence{"", "person", std::nullopt, ""});
  EXPECT_EQ(page->window()->findChild<ui::PictureDialog*>(), nullptr);
  page->_openEvidence(NerinEvidence{"", "person", std::nullopt, mediaUrl(cloud.origin(), "c1")});
  auto* dialog = page->window()->findChild<ui::PictureDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(button(dialog, "See the camera live"), nullptr);
  dialog->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  page->_openEvidence(NerinEvidence{"Front door", "person", std::nullopt, mediaUrl(cloud.origin(), "c1")});
  dialog = page->window()->findChild<ui::PictureDialog*>();
  ASSERT_NE(dialog, nullptr);
  button(dialog, "See the camera live")->press();
  EXPECT_EQ(named, QStringList({"Front door"}));

  // The documents folder cannot be made: a file stands where it should be.
  QDir().mkpath(folders.userProfile());
  QFile blocker(folders.userProfile() + "/Documents");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  NerinTurn turn;
  turn.text = "x";
  runTask(page->_saveAnswer(turn));
  EXPECT_EQ(page->saveMessage(), QString("Could not save the file."));
}

}  // namespace
