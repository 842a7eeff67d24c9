#include "app/api/session.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

QJsonValue subscription(const QByteArray &features, const QByteArray &rest = "") {
  return QJsonDocument::fromJson(R"({"plan":{"name":" Pro ","features":)" + features + "}" + rest + "}").object();
}

QString rowsText(const QList<PlanRow> &rows) {
  QStringList parts;
  for (const PlanRow &row : rows) parts << row.label + "=" + row.value;
  return parts.join("; ");
}

TEST(PlanLine, NameAndStorageNote) {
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
  const QString localEnd =
      QDateTime::fromString("2026-01-05T12:00:00Z", Qt::ISODate).toLocalTime().toString("d MMM yyyy");
  EXPECT_EQ(rowsText(planRows(subscription(
                R"([{"feature_key":"cloud_cameras","feature_value":"4"},
                    {"feature_key":"cloud_storage_days","feature_value":"-1"},
                    {"feature_key":"ai_credits_monthly","feature_value":"1"}])",
                R"(,"status":"active","current_period_end":"2026-01-05T12:00:00Z")"))),
            "Cloud recording=4 cameras; Cloud clips kept=No limit; Ask Nerin=1 question a month; Renews=" + localEnd);
  EXPECT_EQ(rowsText(planRows(subscription(
                R"([{"feature_key":"cloud_cameras","feature_value":"0"},
                    {"feature_key":"cloud_storage_days","feature_value":"0"},
                    {"feature_key":"ai_credits_monthly","feature_value":"x"}])",
                R"(,"status":"past_due","current_period_end":"2026-01-05T12:00:00Z")"))),
            "Cloud recording=None; Cloud clips kept=Not kept; Ends=" + localEnd + "; Status=Past_due");
  EXPECT_EQ(rowsText(planRows(subscription("[]", R"(,"status":"active","current_period_end":"soon")"))), "");
  EXPECT_TRUE(planRows(QJsonValue(3)).isEmpty());
}

TEST(PlanRows, EnglishMonthNames) {
  const QDateTime localNoon(QDate(2026, 1, 5), QTime(12, 0));
  const QByteArray end = localNoon.toUTC().toString(Qt::ISODate).toUtf8();
  EXPECT_EQ(rowsText(planRows(subscription("[]", R"(,"status":"canceled","current_period_end":")" + end + "\""))),
            "Ends=5 Jan 2026; Status=Canceled");
}

}  // namespace
