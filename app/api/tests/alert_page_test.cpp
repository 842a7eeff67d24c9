/*
 * Checks how a page of alerts is read from JSON and how labels and media links are formed. Most
 * tests hand a reply to VavivizAlert::parsePage together with a function that turns a media key
 * into a link, so no server is needed. A bad row is dropped on its own, while a reply without a
 * usable list fails as a whole with FormatError.
 */
#include "app/api/vaviviz_alert.h"
#include "app/api/format_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// QJsonDocument is given an array here, so that bare values such as null can be tested as replies
// too.
QJsonValue json(const QByteArray &text) { return QJsonDocument::fromJson("[" + text + "]").array().at(0); }

// Adds the key as it is, without encoding, which keeps the expected links easy to read.
QString media(const QString &key) { return "https://cloud.test/v2/media?key=" + key; }

TEST(AlertPage, ReadsRowsLeniently) {
  const QList<VavivizAlert> page = VavivizAlert::parsePage(json(R"({"alerts": [
      {"id": "a1", "created_at": "2026-01-05T09:07:00Z", "label": "person", "vuid": "TWK1",
       "payload": {"picture_url": "https://pics.test/1.jpg", "cover_key": "c1", "video_key": "v1"}},
      {"id": 17, "timestamp": "2026-01-05T10:00:00+02:00", "type": "baby_cry", "camera_id": "TWK2",
       "payload": {"picture_url": "", "cover_key": "", "picture_key": "p2"}},
      {"id": "a3", "created_at": "2026-01-05T09:00:00", "label": "motion",
       "payload": {"cover_key": "c3"}},
      {"id": "a4", "created_at": "2026-01-05T09:00:00Z", "label": "motion"},
      {"id": "a5", "created_at": "2026-01-05T09:00:00Z", "type": "move", "payload": "odd"},
      {"id": "a6", "created_at": "2026-01-05T09:00:00Z"},
      {"id": "", "created_at": "2026-01-05T09:00:00Z", "label": "person"},
      {"id": "a8", "created_at": "yesterday", "label": "person"},
      {"id": "a9", "label": "person"},
      42, "text", null,
      {"id": "a10", "created_at": "2026-01-05T09:00:00Z", "label": "", "payload": {"picture_url": "u"}}
    ]})"),
                                                           media);
  // Kept are a1, 17, a3 and a10. Rows a4 (motion), a5 (move) and a6 (no label) have no picture;
  // the others lack an id or a readable time, or are no objects.
  ASSERT_EQ(page.size(), 4);

  EXPECT_EQ(page[0].id(), "a1");
  EXPECT_EQ(page[0].rawLabel(), "person");
  EXPECT_EQ(page[0].cameraKey(), "TWK1");
  EXPECT_EQ(page[0].time(), QDateTime::fromString("2026-01-05T09:07:00Z", Qt::ISODate).toLocalTime());
  // QDateTime compares instants, so the line above would also pass for a UTC value; the local form
  // needs its own check.
  EXPECT_EQ(page[0].time().timeSpec(), Qt::LocalTime);
  // A ready picture_url wins over cover_key.
  EXPECT_EQ(page[0].pictureUrl(), QString("https://pics.test/1.jpg"));
  EXPECT_EQ(page[0].videoUrl(), media("v1"));

  // The second row uses the other key names: timestamp, type and camera_id stand in for
  // created_at, label and vuid, and a numeric id becomes text.
  EXPECT_EQ(page[1].id(), "17");
  EXPECT_EQ(page[1].label(), "Baby cry");
  EXPECT_EQ(page[1].cameraKey(), "TWK2");
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(page[1].time().toUTC(), QDateTime(QDate(2026, 1, 5), QTime(8, 0), Qt::UTC));
  // Empty texts count as missing, so the choice falls through picture_url and cover_key to
  // picture_key.
  EXPECT_EQ(page[1].pictureUrl(), media("p2"));
  EXPECT_EQ(page[1].videoUrl(), std::nullopt);

  // A motion row is kept only with a picture; a time without a zone is local time.
  EXPECT_EQ(page[2].id(), "a3");
  EXPECT_EQ(page[2].pictureUrl(), media("c3"));
  EXPECT_EQ(page[2].cameraKey(), "");
  EXPECT_EQ(page[2].time(), QDateTime(QDate(2026, 1, 5), QTime(9, 0)));

  EXPECT_EQ(page[3].id(), "a10");
  // An empty label does not drop a row that has a picture; it shows as "Alert".
  EXPECT_EQ(page[3].label(), "Alert");
}

TEST(AlertPage, ListShapes) {
  // A null `alerts` counts as absent, so the list inside `data` is used.
  const auto inData = VavivizAlert::parsePage(
      json(
          R"({"alerts": null, "data": {"alerts": [{"id": "x", "created_at": "2026-01-05T09:00:00Z", "label": "person"}]}})"),
      media);
  ASSERT_EQ(inData.size(), 1);
  EXPECT_EQ(inData[0].id(), "x");
  // An empty list is a valid page, unlike the wrong shapes below.
  EXPECT_TRUE(VavivizAlert::parsePage(json(R"({"alerts": []})"), media).isEmpty());

  for (const QByteArray &bad : {QByteArray(R"([])"), QByteArray(R"({"alerts": {}})"), QByteArray(R"({"data": []})"),
                                QByteArray(R"("alerts")"), QByteArray("null")}) {
    try {
      VavivizAlert::parsePage(json(bad), media);
      ADD_FAILURE() << bad.constData() << " parsed";
    } catch (const FormatError &error) {
      EXPECT_STREQ(error.what(), "not an alert list");
    }
  }
}

// Blanks and underscores at the ends are stripped before the first letter is raised; a label with
// nothing left becomes "Alert".
TEST(AlertPage, Labels) {
  const QDateTime at = QDateTime::currentDateTime();
  EXPECT_EQ(VavivizAlert("1", "camera_offline", "", at).label(), "Camera offline");
  EXPECT_EQ(VavivizAlert("1", "  _person_ ", "", at).label(), "Person");
  EXPECT_EQ(VavivizAlert("1", "__", "", at).label(), "Alert");
  EXPECT_EQ(VavivizAlert("1", "", "", at).label(), "Alert");
}

// The slash, the space, & and = are all escaped; an unescaped & would end the key and start
// another parameter.
TEST(AlertPage, MediaUrlEncodesTheKey) {
  EXPECT_EQ(mediaUrl("http://127.0.0.1:5", "alerts/a b&c=d.jpg"),
            "http://127.0.0.1:5/v2/media?key=alerts%2Fa%20b%26c%3Dd.jpg");
}

}  // namespace
