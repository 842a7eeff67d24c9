/*
 * Tests the assistant: the allowance line, the wording of a report question, and the conversation
 * kept by NerinChat. The two text functions are called directly. NerinChat runs over the fake
 * cloud, where ask() adds a question turn and then an answer or error turn, sends the earlier
 * answered pairs along as history, and is followed by a fresh read of the allowance. The tests
 * watch this through turns(), credits(), busy() and the changed signal.
 */
#include "app/api/nerin.h"

#include "api_fixture.h"

#include <QSignalSpy>

#include <stdexcept>

namespace {

// Wrapping the text in an array lets a JSON value of whatever kind be parsed, since a document
// needs an array or object at its top.
QJsonValue json(const QByteArray &text) { return QJsonDocument::fromJson("[" + text + "]").array().at(0); }

TEST(NerinCredits, Lines) {
  EXPECT_EQ(creditsLine(json(R"([])")), std::nullopt);
  // Access needs the boolean true; the text "true" reads as no access.
  EXPECT_EQ(creditsLine(json(R"({"has_access": "true"})")), QString("Nerin is not part of this plan."));
  EXPECT_EQ(creditsLine(json(R"({"has_access": true, "unlimited": true})")),
            QString("Unlimited questions on this plan."));
  EXPECT_EQ(creditsLine(json(R"({"has_access": true, "unlimited": false, "remaining": 3, "limit": 10})")),
            QString("3 of 10 questions left this month."));
  // Fractions are cut off and not rounded: 12.8 becomes 12 and 50.2 becomes 50.
  EXPECT_EQ(creditsLine(json(R"({"has_access": true, "remaining": 12.8, "limit": 50.2})")),
            QString("12 of 50 questions left this month."));
  EXPECT_EQ(creditsLine(json(R"({"has_access": true, "unlimited": false, "limit": 10})")), std::nullopt);
  EXPECT_EQ(creditsLine(json(R"({"has_access": true, "remaining": null, "limit": 10})")), std::nullopt);
  // A missing or null count gives no line, but a count of the wrong type throws. loadCredits() has
  // to absorb that, as FailedCreditsKeepTheLine checks.
  EXPECT_THROW(creditsLine(json(R"({"has_access": true, "remaining": "3", "limit": 10})")), std::invalid_argument);
}

TEST(NerinReport, Question) {
  const QString night = reportQuestion("last night", std::nullopt, "staff briefing");
  const QStringList lines = night.split('\n');
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines[0],
            "Write a clear, shareable staff briefing about the security activity last night "
            "(roughly 9pm yesterday through 6am today).");
  EXPECT_EQ(lines[3], "- A chronological Timeline: one line per event as \"time, camera, what was detected\".");
  EXPECT_EQ(lines[5], "- A closing \"Notable / needs attention\" section.");
  EXPECT_EQ(lines[6],
            "Be strictly factual: state only what the detections show. If nothing of note happened, "
            "say so plainly instead of padding.");
  // section() keeps the first line alone. "today" gets no hours in brackets, unlike "last night",
  // and a camera name adds the "focused on" clause.
  EXPECT_EQ(
      reportQuestion("today", QString("Gate"), "incident report").section('\n', 0, 0),
      "Write a clear, shareable incident report about the security activity today, focused on the \"Gate\" camera.");
}

class NerinOverCloud : public ApiTest {
 protected:
  NerinOverCloud() : chat(client.get()) { signIn(); }

  // The fake cloud records a request body as text, so it is parsed again here. The index counts
  // from 0 in the order asked and must be below the number of questions sent so far.
  QJsonObject askedBody(int index) {
    return QJsonDocument::fromJson(
               cloud.requests("POST", "/v2/alerts/ask")[index].toObject()["body"].toString().toUtf8())
        .object();
  }

  // Asks, then waits for the allowance line read after the answer: three changes in all.
  void askAndAwaitCredits(QSignalSpy &changed, const QString &question) {
    // Counting from the present total lets one spy serve several calls: the first waits for 3
    // signals in all, the second for 6 and the third for 9.
    const int before = changed.count();
    runTask(chat.ask(question));
    while (changed.count() < before + 3) ASSERT_TRUE(changed.wait(10000));
  }

  // Takes the base fixture's client and, as a member of the derived class, is destroyed before it.
  NerinChat chat;
};

TEST_F(NerinOverCloud, HistoryLeavesFailedQuestionsOut) {
  // One reply for each question below: an answer, a failure and another answer. Of the three
  // evidence entries the text "junk" is dropped, while the object with an unreadable time is kept
  // without one, which leaves two.
  cloud.script(
      "POST", "/v2/alerts/ask",
      {QJsonObject{{"body", QJsonObject{{"answer", "  Two people at the gate.  "},
                                        {"evidence", QJsonArray{QJsonObject{{"camera", "Gate"},
                                                                            {"label", "person"},
                                                                            {"at", "2026-01-05T09:07:00Z"},
                                                                            {"picture", "https://p.test/1.jpg"}},
                                                                "junk", QJsonObject{{"at", "soon"}}}}}}},
       QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Nerin is busy."}}}},
       QJsonObject{{"body", QJsonObject{{"answer", "None."}}}}});
  runTask(chat.ask("  Who came by?  "));
  runTask(chat.ask("And after that?"));
  // The second argument is what the turn shows in place of the question. The cloud is still sent
  // "Any vehicles?", as checked further down.
  runTask(chat.ask("Any vehicles?", QString("Vehicles · today")));

  // Each question adds two turns, so questions sit at even indexes and their answers or errors at
  // odd ones.
  ASSERT_EQ(chat.turns().size(), 6);
  const NerinTurn &asked = chat.turns()[0];
  EXPECT_TRUE(asked.isQuestion);
  EXPECT_EQ(asked.question, "Who came by?");
  EXPECT_EQ(asked.text, "Who came by?");
  const NerinTurn &answer = chat.turns()[1];
  EXPECT_FALSE(answer.isQuestion);
  EXPECT_FALSE(answer.isError);
  EXPECT_EQ(answer.text, "Two people at the gate.");
  ASSERT_EQ(answer.evidence.size(), 2);
  EXPECT_EQ(answer.evidence[0].camera, "Gate");
  EXPECT_EQ(answer.evidence[0].at, QDateTime::fromString("2026-01-05T09:07:00Z", Qt::ISODate).toLocalTime());
  EXPECT_EQ(answer.evidence[0].picture, "https://p.test/1.jpg");
  EXPECT_EQ(answer.evidence[1].camera, "");
  EXPECT_EQ(answer.evidence[1].at, std::nullopt);
  EXPECT_TRUE(chat.turns()[3].isError);
  EXPECT_EQ(chat.turns()[3].text, "Nerin is busy.");
  EXPECT_EQ(chat.turns()[4].text, "Vehicles · today");
  EXPECT_EQ(chat.turns()[4].question, "Any vehicles?");

  // The question is sent trimmed, and a first question carries an empty history array.
  EXPECT_EQ(askedBody(0), (QJsonObject{{"question", "Who came by?"}, {"history", QJsonArray()}}));
  const QJsonArray pairOfA{QJsonObject{{"question", "Who came by?"}, {"answer", "Two people at the gate."}}};
  EXPECT_EQ(askedBody(1)["history"].toArray(), pairOfA);
  // The failed question left no pair behind, so the third request has the same one-entry history
  // as the second.
  EXPECT_EQ(askedBody(2)["history"].toArray(), pairOfA);
  EXPECT_EQ(askedBody(2)["question"].toString(), "Any vehicles?");
  EXPECT_FALSE(chat.busy());
}

TEST_F(NerinOverCloud, BlankAnswerAndCredits) {
  // A blank answer and a body that is not an object must both end in the same error turn.
  cloud.script("POST", "/v2/alerts/ask",
               {QJsonObject{{"body", QJsonObject{{"answer", "   "}}}},
                QJsonObject{{"body", QJsonArray{"not", "an", "object"}}}});
  QSignalSpy changed(&chat, &NerinChat::changed);
  askAndAwaitCredits(changed, "What happened?");
  ASSERT_EQ(chat.turns().size(), 2);
  EXPECT_TRUE(chat.turns()[1].isError);
  EXPECT_EQ(chat.turns()[1].text, "Nerin gave no answer. Try asking again.");
  // The scripted replies never reached the allowance.
  EXPECT_EQ(chat.credits(), QString("50 of 50 questions left this month."));

  askAndAwaitCredits(changed, "Again?");
  EXPECT_EQ(chat.turns()[3].text, "Nerin gave no answer. Try asking again.");

  // The cloud's own answer counts against the allowance.
  askAndAwaitCredits(changed, "Anything?");
  EXPECT_FALSE(chat.turns().last().isError);
  EXPECT_EQ(chat.credits(), QString("49 of 50 questions left this month."));
  // Three questions with three changes each, so no further signal slipped in.
  EXPECT_EQ(changed.count(), 9);
}

TEST_F(NerinOverCloud, BlankOrOverlappingQuestionsChangeNothing) {
  QSignalSpy changed(&chat, &NerinChat::changed);
  runTask(chat.ask("   "));
  EXPECT_TRUE(chat.turns().isEmpty());
  EXPECT_EQ(changed.count(), 0);

  cloud.script("POST", "/v2/alerts/ask", {QJsonObject{{"delayMs", 300}, {"body", QJsonObject{{"answer", "Late."}}}}});
  // Not run to its end yet: ask() has added its question turn and become busy, and now waits for
  // the delayed reply while the next lines try to disturb it.
  QCoro::Task<> pending = chat.ask("Slow one");
  EXPECT_TRUE(chat.busy());
  // Neither a second question nor clear() has an effect while the first is pending, so one turn
  // remains and the cloud sees one request.
  runTask(chat.ask("Second"));
  chat.clear();
  EXPECT_EQ(chat.turns().size(), 1);
  runTask(std::move(pending));
  EXPECT_EQ(chat.turns().size(), 2);
  EXPECT_EQ(chat.turns()[1].text, "Late.");
  EXPECT_EQ(cloud.requests("POST", "/v2/alerts/ask").size(), 1);

  // With the answer in, the chat is no longer busy and clear() works.
  chat.clear();
  EXPECT_TRUE(chat.turns().isEmpty());
}

TEST_F(NerinOverCloud, FailedCreditsKeepTheLine) {
  runTask(chat.loadCredits());
  EXPECT_EQ(chat.credits(), QString("50 of 50 questions left this month."));
  // A failed request, then a reply whose count has the wrong type. Neither may throw, replace the
  // line or emit a signal.
  cloud.script("GET", "/v2/alerts/ai/credits",
               {QJsonObject{{"status", 500}},
                QJsonObject{{"body", QJsonObject{{"has_access", true}, {"remaining", "lots"}, {"limit", 5}}}}});
  // Created after the first, successful load, so it counts the two failing ones alone.
  QSignalSpy changed(&chat, &NerinChat::changed);
  runTask(chat.loadCredits());
  runTask(chat.loadCredits());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(chat.credits(), QString("50 of 50 questions left this month."));
}

}  // namespace
