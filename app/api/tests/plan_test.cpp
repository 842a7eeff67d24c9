/*
 * Tests how a subscription is put into words, and that the assistant's allowance agrees with it.
 * planLine and planRows are first tried on hand-made replies. The cloud tests then sign in through
 * Session, load the plan, load the allowance through NerinChat and compare the two, with
 * creditsOfRow() turning the plan's "Ask Nerin" row into the line the assistant should show.
 */
#include "app/api/nerin.h"
#include "app/api/session.h"

#include "api_fixture.h"

#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Builds the reply from pieces of JSON text. rest is pasted in after the plan object, so it must
// begin with a comma unless it is empty; a slip in either piece would parse to an empty object.
// The padded name has to come out as "Pro".
QJsonValue subscription(const QByteArray &features, const QByteArray &rest = "") {
  return QJsonDocument::fromJson(R"({"plan":{"name":" Pro ","features":)" + features + "}" + rest + "}").object();
}

QString rowsText(const QList<PlanRow> &rows) {
  // No rows give an empty string, which is how a test below states that nothing is to be shown.
  QStringList parts;
  for (const PlanRow &row : rows) parts << row.label + "=" + row.value;
  return parts.join("; ");
}

TEST(PlanLine, NameAndStorageNote) {
  // A reply without a usable plan name reads as the free plan, and a plan nested under "data" is
  // found too. For the storage note, -1 means no limit, 1 takes the singular and may be a number
  // or text, and 0 or unreadable text adds nothing. Where the key comes twice, with 7 and then 14,
  // the line shows 14.
  const struct {
    QJsonValue reply;
    const char *line;
  } cases[] = {
      {QJsonValue("text"), "Free plan"},
      {QJsonObject{{"plan", "Pro"}}, "Free plan"},
      {QJsonDocument::fromJson(R"({"plan":{"name":"  "}})").object(), "Free plan"},
      {subscription(R"([{"feature_key":"cloud_storage_days","feature_value":"-1"}])"),
       "Pro plan · cloud clips kept without limit"},
      {subscription(R"([{"feature_key":"cloud_storage_days","feature_value":1}])"),
       "Pro plan · cloud clips kept 1 day"},
      {subscription(R"([{"feature_key":"cloud_storage_days","feature_value":"7"},
                        {"feature_key":"cloud_storage_days","feature_value":"14"}])"),
       "Pro plan · cloud clips kept 14 days"},
      {subscription(R"([{"feature_key":"cloud_storage_days","feature_value":"0"}])"), "Pro plan"},
      {subscription(R"([{"feature_key":"cloud_storage_days","feature_value":"lots"}])"), "Pro plan"},
      {QJsonDocument::fromJson(R"({"data":{"plan":{"name":"Team"}}})").object(), "Team plan"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(planLine(c.reply), c.line) << QJsonDocument::fromVariant(c.reply.toVariant()).toJson().constData();
}

TEST(PlanRows, CountsDatesAndStatus) {
  // The date is shown in local time, so the expected text is worked out the same way: noon UTC on
  // 5 January is already 6 January in a zone 12 hours ahead.
  const QString localEnd =
      QDateTime::fromString("2026-01-05T12:00:00Z", Qt::ISODate).toLocalTime().toString("d MMM yyyy");
  EXPECT_EQ(rowsText(planRows(subscription(
                R"([{"feature_key":"cloud_cameras","feature_value":"4"},
                    {"feature_key":"cloud_storage_days","feature_value":"-1"},
                    {"feature_key":"ai_credits_monthly","feature_value":"1"}])",
                R"(,"status":"active","current_period_end":"2026-01-05T12:00:00Z")"))),
            "Cloud recording=4 cameras; Cloud clips kept=No limit; Ask Nerin=1 question a month; Renews=" + localEnd);
  // A count of 0 is spelled out for cameras and clips, but a value that is not a number drops its
  // row. A status other than active turns "Renews" into "Ends" and adds a row of its own.
  EXPECT_EQ(rowsText(planRows(subscription(
                R"([{"feature_key":"cloud_cameras","feature_value":"0"},
                    {"feature_key":"cloud_storage_days","feature_value":"0"},
                    {"feature_key":"ai_credits_monthly","feature_value":"x"}])",
                R"(,"status":"past_due","current_period_end":"2026-01-05T12:00:00Z")"))),
            "Cloud recording=None; Cloud clips kept=Not kept; Ends=" + localEnd + "; Status=Past_due");
  // An unreadable date gives no row, and neither does the active status, so nothing is left.
  EXPECT_EQ(rowsText(planRows(subscription("[]", R"(,"status":"active","current_period_end":"soon")"))), "");
  EXPECT_TRUE(planRows(QJsonValue(3)).isEmpty());
}

TEST(PlanRows, EnglishMonthNames) {
  // Noon local time, sent as UTC and shown in local time again, gives the same day in whatever
  // zone the test runs. The expected date can therefore be written out.
  const QDateTime localNoon(QDate(2026, 1, 5), QTime(12, 0));
  const QByteArray end = localNoon.toUTC().toString(Qt::ISODate).toUtf8();
  EXPECT_EQ(rowsText(planRows(subscription("[]", R"(,"status":"canceled","current_period_end":")" + end + "\""))),
            "Ends=5 Jan 2026; Status=Canceled");
}

// The allowance line the assistant should show for the plan's "Ask Nerin" row; none without one.
std::optional<QString> creditsOfRow(const QList<PlanRow> &rows) {
  for (const PlanRow &row : rows) {
    if (row.label != "Ask Nerin") continue;
    if (row.value == "No limit") return QString("Unlimited questions on this plan.");
    if (row.value == "None") return QString("Nerin is not part of this plan.");
    // The first word of the row is the count: "20 questions a month" becomes "20 of 20 questions
    // left this month." Both numbers are equal because these accounts have not asked anything yet.
    const QString count = row.value.section(' ', 0, 0);
    return count + " of " + count + " questions left this month.";
  }
  return std::nullopt;
}

// Signs in as the seed's account (with its authenticator code when it has one) and answers the
// plan line, the plan's rows and the assistant's allowance line the station shows.
struct Shown {
  std::optional<QString> plan;
  QList<PlanRow> rows;
  std::optional<QString> credits;
};
// Plays one whole visit of the station, from restoring the stored session to signing out.
Shown shownFor(const FakeCloudProcess &cloud, const QJsonObject &account) {
  ApiClient client(secureStore(), cloud.origin());
  Session session(&client);
  runTask(session.restore());
  const std::optional<QString> mfa =
      runTask(session.signIn(account["email"].toString(), account["password"].toString()));
  // A value from signIn() means a code is still needed; it is handed back to verifyCode() together
  // with the account's code.
  if (mfa) runTask(session.verifyCode(*mfa, account["mfaCode"].toString()));
  runTask(session.loadPlan());
  NerinChat chat(&client);
  runTask(chat.loadCredits());
  // Filled before signing out, while the session is still the account's own. Signing out then ends
  // it before the next call opens the same store.
  Shown shown{session.plan(), session.planRows(), chat.credits()};
  runTask(session.signOut());
  return shown;
}

// The assistant's allowance is the one the account menu's plan names.
TEST(PlanOverCloud, TheAssistantsAllowanceIsThePlansQuestions) {
  // The value goes into the plan as text: " 7 " must be read without its spaces, -1 means no
  // limit, and 0 means the assistant is not included.
  const struct {
    const char *value;
    const char *credits;
  } cases[] = {
      {"20", "20 of 20 questions left this month."}, {"1", "1 of 1 questions left this month."},
      {" 7 ", "7 of 7 questions left this month."},  {"-1", "Unlimited questions on this plan."},
      {"0", "Nerin is not part of this plan."},
  };
  // Must stay alive across the shownFor() calls, which open their store inside these folders.
  ScopedStationFolders folders;
  QJsonArray accounts;
  for (const auto &c : cases) {
    const QJsonObject plan{
        {"name", "Pro"},
        {"features", QJsonArray{QJsonObject{{"feature_key", "ai_credits_monthly"}, {"feature_value", c.value}}}}};
    // The size before appending numbers the addresses from op0 upwards, and account i belongs to
    // case i, which the loop below relies on.
    accounts.append(QJsonObject{{"email", QString("op%1@example.test").arg(accounts.size())},
                                {"password", "pw"},
                                {"subscription", QJsonObject{{"plan", plan}, {"status", "active"}}}});
  }
  FakeCloudProcess cloud(QJsonObject{{"accounts", accounts}});
  for (int i = 0; i < accounts.size(); ++i) {
    const Shown shown = shownFor(cloud, accounts[i].toObject());
    // The first check pins the wording, the second ties it to the plan's row. The second alone
    // would also pass if both were missing.
    EXPECT_EQ(shown.credits, QString(cases[i].credits)) << cases[i].value;
    EXPECT_EQ(shown.credits, creditsOfRow(shown.rows)) << cases[i].value;
  }
}

// Every account of the demo world names its plan, and the assistant page counts that plan's
// questions: a new user never meets a free plan beside a quota from nowhere.
TEST(PlanOverCloud, DemoAccountsShowTheirPlansQuestions) {
  // TVV_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
  QFile file(QStringLiteral(TVV_SOURCE_DIR "/scripts/demo-seed.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject seed = QJsonDocument::fromJson(file.readAll()).object();
  // With no accounts the loop would check nothing and the test would still pass.
  ASSERT_FALSE(seed["accounts"].toArray().isEmpty());
  ScopedStationFolders folders;
  FakeCloudProcess cloud(seed);
  for (const QJsonValue &account : seed["accounts"].toArray()) {
    const QString email = account["email"].toString();
    const Shown shown = shownFor(cloud, account.toObject());
    ASSERT_TRUE(shown.plan.has_value()) << email.toStdString();
    EXPECT_NE(*shown.plan, "Free plan") << email.toStdString();
    // Required first, because two missing values would compare as equal on the next line.
    ASSERT_TRUE(creditsOfRow(shown.rows).has_value()) << email.toStdString();
    EXPECT_EQ(shown.credits, creditsOfRow(shown.rows)) << email.toStdString();
  }
}

}  // namespace
