/*
 * Checks how alert counts are read from the cloud, moved to the PC's time zone and written out as
 * CSV. The parsing tests feed JSON straight to Activity::parse, while the ActivityOverCloud tests
 * go through a repository, a signed-in client and a fake cloud whose request log they inspect.
 * Time zone tests change the TZ variable of the whole process, so a ScopedTimeZone has to be alive
 * while the reply is parsed and puts the old zone back when it leaves scope.
 */
#include "app/api/activity.h"
#include "app/api/format_error.h"

#include "api_fixture.h"

#include <QSet>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

// This PC's time zone for one test (a POSIX TZ text: "XXX-2" is two hours east of UTC).
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. tzset
  // makes the C library read the new TZ.
  explicit ScopedTimeZone(const char *tz) {
    if (const char *old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the exact earlier state: a TZ that was not set is removed, since an empty TZ does
  // not mean the same as none. Skipping this would leave later tests in the wrong zone.
  ~ScopedTimeZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from a TZ set to an empty text.
  std::optional<std::string> saved_;
};

// The brackets let a bare value such as null or 42 be parsed as the sole element of an array. Text
// that is not JSON comes out as an undefined value.
QJsonValue json(const QByteArray &text) { return QJsonDocument::fromJson("[" + text + "]").array().at(0); }

// Counts up from `from`, so with 100 the entry for hour 22 is 122 and a count tells which hour it
// came from.
QJsonArray hours(int from = 0) {
  QJsonArray out;
  for (int i = 0; i < 24; ++i) out.append(from + i);
  return out;
}

// `shown` alone is enough for a valid reply. With no alerts in any hour there is no quiet hour to
// name, so quietHour() is empty rather than 0.
TEST(ActivityParse, MinimalReply) {
  const Activity activity = Activity::parse(json(R"({"shown": 0})"), 7);
  EXPECT_EQ(activity.days(), 7);
  EXPECT_TRUE(activity.byLabel().isEmpty());
  EXPECT_TRUE(activity.byCamera().isEmpty());
  EXPECT_TRUE(activity.byDay().isEmpty());
  for (qint64 count : activity.byHour()) EXPECT_EQ(count, 0);
  EXPECT_EQ(activity.quietHour(), std::nullopt);
  EXPECT_EQ(activity.detections(), 0);
}

// `shown` is the one strict field: a number in quotes, a null, a missing key and a reply that is
// no object all fail with the same text.
TEST(ActivityParse, NeedsANumericShown) {
  for (const QByteArray &bad : {QByteArray(R"({"shown": "3"})"), QByteArray(R"({})"), QByteArray("[]"),
                                QByteArray("null"), QByteArray(R"({"shown": null})")}) {
    try {
      Activity::parse(json(bad), 1);
      // Reached only when parse did not throw, which is the failure being looked for.
      ADD_FAILURE() << bad.constData() << " parsed";
    } catch (const FormatError &error) {
      EXPECT_STREQ(error.what(), "not an activity count");
    }
  }
}

TEST(ActivityParse, ListsAreLenientAndSorted) {
  // At UTC the hours are not shifted, so the indexes below match positions in by_hour.
  ScopedTimeZone utc("UTC0");
  const Activity activity = Activity::parse(json(R"({
      "shown": 21.9, "suppressed": "4",
      "by_label": {"person": 4, "pet": 2, "motion": 9, "odd": "x", "vehicle": 1.7},
      "by_camera": [{"vuid": "B", "count": 2}, {"vuid": "", "count": 50}, {"count": 7}, 3,
                    {"vuid": 12, "count": 5}, {"vuid": "C", "count": "many"}],
      "by_hour": [3, 0, 5, 0, 7, "x", 9, 9, 9, 9],
      "by_day": [{"date": "2026-01-04", "count": 3}, {"count": 2}, "junk", {"date": "2026-01-05", "count": null}]
    })"),
                                            30);
  // Fractions are cut off, not rounded, and a number sent as text reads as 0 in the lenient
  // fields.
  EXPECT_EQ(activity.shown(), 21);
  EXPECT_EQ(activity.suppressed(), 0);
  QStringList labels;
  for (const auto &pair : activity.byLabel()) labels << QString("%1=%2").arg(pair.key).arg(pair.count);
  // Larger counts come first. Only the first three are compared; vehicle and odd follow them.
  EXPECT_EQ(labels.mid(0, 3), QStringList({"motion=9", "person=4", "pet=2"}));
  // Person 4, pet 2 and vehicle 1 (cut from 1.7) add up to 7; the 9 motion alerts are not
  // detections.
  EXPECT_EQ(activity.detections(), 4 + 2 + 1);
  // "odd" has a count that is no number, so it adds 0 to motion's 9.
  EXPECT_EQ(activity.countOf({"motion", "odd"}), 9);

  // Three of the six entries survive: those with an empty or missing vuid and the bare 3 are
  // dropped. A numeric vuid becomes the text "12", and C stays with a count of 0 because only its
  // count is unreadable.
  ASSERT_EQ(activity.byCamera().size(), 3);
  EXPECT_EQ(activity.byCamera()[0].key, "12");
  EXPECT_EQ(activity.byCamera()[1].key, "B");
  EXPECT_EQ(activity.byCamera()[2].key, "C");
  EXPECT_EQ(activity.byCamera()[2].count, 0);

  // Ten hours given: the other fourteen are 0, and the first hour with none is the quiet one.
  EXPECT_EQ(activity.byHour()[2], 5);
  // Position 5 holds "x", which reads as 0 without moving the hours after it.
  EXPECT_EQ(activity.byHour()[5], 0);
  EXPECT_EQ(activity.byHour()[23], 0);
  EXPECT_EQ(activity.quietHour(), 1);

  // Days are kept more freely than cameras: a row without a date stays with an empty key, and only
  // "junk", which is no object, is dropped.
  ASSERT_EQ(activity.byDay().size(), 3);
  EXPECT_EQ(activity.byDay()[1].key, "");
  EXPECT_EQ(activity.byDay()[1].count, 2);
  EXPECT_EQ(activity.byDay()[2].count, 0);
}

// Each entry of by_hour is moved by the PC's offset and wraps around midnight. At UTC+2 the
// cloud's hour 22 becomes 24, so slot 0 holds 122; at UTC-5 hour 3 becomes -2, so slot 22 holds
// 103. Half hours round away from zero: at UTC+5:30 hour 20 lands on 26, slot 2. The zones have no
// summer time, so the result does not depend on the date.
TEST(ActivityParse, HoursMoveToThisPcsTimeZone) {
  struct Case {
    const char *tz;
    int cloudHour;
    int localHour;
  };
  const Case cases[] = {
      {"XXX-2", 22, 0},    {"XXX-2", 0, 2},  // UTC+2
      {"XXX5", 3, 22},                       // UTC-5
      {"XXX-5:30", 20, 2},                   // UTC+5:30 counts as +6
      {"XXX3:30", 2, 22},                    // UTC-3:30 counts as -4
  };
  for (const Case &c : cases) {
    ScopedTimeZone zone(c.tz);
    const Activity activity = Activity::parse(QJsonObject{{"shown", 1}, {"by_hour", hours(100)}}, 1);
    EXPECT_EQ(activity.byHour()[c.localHour], 100 + c.cloudHour) << c.tz;
  }
}

// A run of underscores and dashes becomes one space and the first letter is raised. When nothing
// but separators is left, the word is "Other".
TEST(ActivityWords, KindWords) {
  EXPECT_EQ(kindWords("camera_offline"), "Camera offline");
  EXPECT_EQ(kindWords("baby-cry"), "Baby cry");
  EXPECT_EQ(kindWords("a_-_b"), "A b");
  EXPECT_EQ(kindWords("person"), "Person");
  EXPECT_EQ(kindWords("__"), "Other");
  EXPECT_EQ(kindWords(""), "Other");
}

// The hours, days and cameras each add up to the 12 shown. One label and one date begin like a
// spreadsheet formula, so the CSV test can check how such cells are written.
QJsonObject activitySeed() {
  QJsonObject seed = standardSeed();
  seed["insights"] = QJsonObject{{"shown", 12},
                                 {"suppressed", 3},
                                 {"by_label", QJsonObject{{"person", 5}, {"baby_cry", 4}, {"=HYPERLINK(\"x\")", 1}}},
                                 {"by_camera", QJsonArray{QJsonObject{{"vuid", "TWK0001"}, {"count", 7}},
                                                          QJsonObject{{"vuid", "DERU0002"}, {"count", 5}}}},
                                 {"by_hour",
                                  [] {
                                    QJsonArray by;
                                    // Three separate busy hours make a wrong shift visible: 6
                                    // alerts at 22, 4 at 8 and 2 at 13.
                                    for (int i = 0; i < 24; ++i) by.append(i == 22 ? 6 : i == 8 ? 4 : i == 13 ? 2 : 0);
                                    return by;
                                  }()},
                                 {"by_day", QJsonArray{QJsonObject{{"date", "2026-01-04"}, {"count", 5}},
                                                       QJsonObject{{"date", "-1+1"}, {"count", 7}}}}};
  return seed;
}

class ActivityOverCloud : public ApiTest {
 protected:
  // The base class is built first, so the client already exists when the repository takes its
  // pointer.
  ActivityOverCloud() : ApiTest(activitySeed()), repository(client.get()) { signIn(); }
  ActivityRepository repository;
};

// The day and camera lines of the CSV: dates as the cloud sent them, names always quoted; a cell
// that would split the line, start a second one or run as a formula is still read back as one text.
TEST(ActivityCsv, DayAndCameraCells) {
  // A date is quoted only when it needs it, so an empty one leaves an empty cell, while an empty
  // camera name is written as two quotes. Quotes inside a cell are doubled, and a leading = gets
  // an apostrophe in front so that it stays text.
  const struct {
    const char *given;
    const char *dayLine;
    const char *cameraLine;
  } cases[] = {
      {"2026-01-04", "Day,2026-01-04,3\n", "Camera,\"2026-01-04\",3\n"},
      {"Mon 4 Jan", "Day,Mon 4 Jan,3\n", "Camera,\"Mon 4 Jan\",3\n"},
      {"4 Jan, 2026", "Day,\"4 Jan, 2026\",3\n", "Camera,\"4 Jan, 2026\",3\n"},
      {"Gate \"north\"", "Day,\"Gate \"\"north\"\"\",3\n", "Camera,\"Gate \"\"north\"\"\",3\n"},
      {"two\nlines", "Day,\"two\nlines\",3\n", "Camera,\"two\nlines\",3\n"},
      {"=1+1", "Day,\"'=1+1\",3\n", "Camera,\"'=1+1\",3\n"},
      {"", "Day,,3\n", "Camera,\"\",3\n"},
  };
  for (const auto &row : cases) {
    const QString given = QString::fromUtf8(row.given);
    QJsonObject reply{{"shown", 3},
                      {"by_camera", QJsonArray{QJsonObject{{"vuid", "TWK1"}, {"count", 3}}}},
                      {"by_day", QJsonArray{QJsonObject{{"date", given}, {"count", 3}}}}};
    // The name lookup answers the same text for the camera as the date carries, so one value goes
    // through both columns.
    const QString csv = Activity::parse(reply, 1).toCsv([&](const QString &) { return given; });
    // Day lines close the CSV, hence endsWith; camera lines stand before the hours, so they are
    // searched for.
    EXPECT_TRUE(csv.endsWith(QString::fromUtf8(row.dayLine))) << row.given << "\n" << csv.toStdString();
    EXPECT_TRUE(csv.contains(QString::fromUtf8(row.cameraLine))) << row.given << "\n" << csv.toStdString();
  }
}

TEST_F(ActivityOverCloud, CsvInAnotherTimeZone) {
  ScopedTimeZone zone("XXX-2");  // the PC at UTC+2
  const Activity activity = runTask(repository.load(7, QString("TWK0001")));
  const QJsonArray asked = cloud.requests("GET", "/v2/alerts/insights");
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0].toObject()["query"].toString(), "days=7&vuid=TWK0001");

  const QString csv = activity.toCsv([](const QString &serial) {
    // The second name starts with @, which is treated like = and gets the apostrophe too.
    return serial == "TWK0001" ? QString("Gate \"north\"") : QString("@cmd|' /C calc'!A0");
  });
  QString expected =
      "Section,Item,Alerts\n"
      "Total,Shown,12\n"
      "Total,Hidden as nothing,3\n"
      "Kind,\"Person\",5\n"
      "Kind,\"Baby cry\",4\n"
      "Kind,\"'=HYPERLINK(\"\"x\"\")\",1\n"
      "Camera,\"Gate \"\"north\"\"\",7\n"
      "Camera,\"'@cmd|' /C calc'!A0\",5\n";
  // All 24 hours get a line, those without alerts included.
  for (int hour = 0; hour < 24; ++hour) {
    // The cloud's hours 22, 8 and 13 are this PC's 0, 10 and 15.
    const int count = hour == 0 ? 6 : hour == 10 ? 4 : hour == 15 ? 2 : 0;
    // The hour is padded to two digits: 8 is written as 08:00.
    expected += QString("Hour,%1:00,%2\n").arg(hour, 2, 10, QChar('0')).arg(count);
  }
  expected +=
      "Day,2026-01-04,5\n"
      "Day,\"'-1+1\",7\n";
  EXPECT_EQ(csv, expected);
  // Local hour 0 has the 6 alerts moved from 22, so hour 1 is the first without any.
  EXPECT_EQ(activity.quietHour(), 1);
  // Only person counts here: neither baby_cry nor the formula label is a detection.
  EXPECT_EQ(activity.detections(), 5);
}

TEST_F(ActivityOverCloud, FailuresPassThrough) {
  // Without a serial the query carries no vuid at all.
  runTask(repository.load(30));
  EXPECT_EQ(cloud.requests("GET", "/v2/alerts/insights")[0].toObject()["query"].toString(), "days=30");

  // The scripted replies are used up in order: the first load gets the 500, the second a `shown`
  // in quotes.
  cloud.script("GET", "/v2/alerts/insights",
               {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Insights are resting."}}}},
                QJsonObject{{"body", QJsonObject{{"shown", "12"}}}}});
  EXPECT_EQ(failure(repository.load(1)), std::make_pair(500, QString("Insights are resting.")));
  // The request itself succeeds here, so the failure comes from parsing and is a FormatError, not
  // an ApiException.
  EXPECT_THROW(runTask(repository.load(1)), FormatError);
}

TEST_F(ActivityOverCloud, ReportSettingsRoundTrip) {
  const QJsonObject first = runTask(repository.reportSettings()).toObject();
  EXPECT_EQ(first["email_available"], true);
  EXPECT_EQ(first["settings"].toObject()["weekly_email"], false);

  runTask(repository.saveReportSettings({true, "boss@example.test", "friday"}));
  const QJsonArray saved = cloud.requests("PUT", "/v2/reports/settings");
  ASSERT_EQ(saved.size(), 1);
  // The body is compared as a parsed object, so the order of its keys does not matter.
  EXPECT_EQ(QJsonDocument::fromJson(saved[0].toObject()["body"].toString().toUtf8()).object(),
            (QJsonObject{{"weekly_email", true}, {"recipient", "boss@example.test"}, {"schedule_day", "friday"}}));
  EXPECT_EQ(runTask(repository.reportSettings()).toObject()["settings"].toObject()["schedule_day"], "friday");

  // The fake cloud refuses the day; its sentence has to reach the caller unchanged.
  EXPECT_EQ(failure(repository.saveReportSettings({true, "boss@example.test", "tuesday"})),
            std::make_pair(400, QString("Choose Monday, Friday or Sunday.")));

  EXPECT_EQ(runTask(repository.sendReportNow()).toObject()["to"], "boss@example.test");
  // A call without arguments still posts an empty JSON object rather than an empty body.
  EXPECT_EQ(cloud.requests("POST", "/v2/reports/send-now")[0].toObject()["body"].toString(), "{}");
}

}  // namespace
