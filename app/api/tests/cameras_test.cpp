/*
 * Tests how the cloud's replies become cameras, sites and passwords. The first tests feed rows
 * straight to Camera::fromJson, which puts up with odd optional fields but refuses a row without a
 * usable id or serial number. The others sign in and go through CamerasRepository; scripted
 * replies are used up in order, one for each request, and then the fake cloud answers for itself
 * again.
 */
#include "app/api/cameras.h"
#include "core/secret.h"

#include "api_fixture.h"

#include <QJsonArray>

#include <stdexcept>

namespace {

QJsonObject row(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }

TEST(CameraFromJson, LenientRows) {
  const auto camera = Camera::fromJson(row(R"({
      "id": 17, "serial_number": "TWK1", "name": "  Gate  ", "site_id": "s1",
      "is_online": false, "connection_status": "online", "connection_type": "wifi",
      "last_seen_at": "2026-01-05T09:07:00Z", "latitude": 12.5,
      "address": "", "location_name": "  Front door  "})"));
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->id(), "17");
  EXPECT_EQ(camera->name(), "Gate");
  EXPECT_EQ(camera->siteId(), QString("s1"));
  // is_online is false in this row, yet a connection_status of "online" is enough.
  EXPECT_TRUE(camera->online());
  EXPECT_FALSE(camera->cellular());
  EXPECT_EQ(camera->lastSeenAt(), QDateTime::fromString("2026-01-05T09:07:00Z", Qt::ISODate).toLocalTime());
  // Checked apart, because comparing two QDateTime values compares the moment and not the zone
  // they are held in.
  EXPECT_EQ(camera->lastSeenAt()->timeSpec(), Qt::LocalTime);
  EXPECT_EQ(camera->latitude(), 12.5);
  EXPECT_EQ(camera->longitude(), std::nullopt);
  // Latitude alone counts as a location, although longitude is absent.
  EXPECT_TRUE(camera->hasLocation());
  // The empty address is passed over and the trimmed location_name is used.
  EXPECT_EQ(camera->place(), "Front door");

  const auto blank = Camera::fromJson(row(R"({"id":"d2","serial_number":"S2","name":"   ",
      "is_online":"true","site_id":"","latitude":0,"longitude":0,"last_seen_at":"yesterday"})"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name(), "S2");
  // The text "true" is not a JSON boolean and does not count.
  EXPECT_FALSE(blank->online());
  EXPECT_EQ(blank->siteId(), std::nullopt);
  // Latitude 0 with longitude 0 reads as no location, although latitude() still answers 0.
  EXPECT_FALSE(blank->hasLocation());
  EXPECT_EQ(blank->latitude(), 0.0);
  EXPECT_EQ(blank->lastSeenAt(), std::nullopt);

  // One odd row must not empty the wall: a coordinate that is not a number reads as absent.
  const auto odd = Camera::fromJson(row(R"({"id":"d3","serial_number":"S3","latitude":"12.5","longitude":[1]})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->latitude(), std::nullopt);
  EXPECT_EQ(odd->longitude(), std::nullopt);
  EXPECT_FALSE(odd->hasLocation());

  // A missing id, an empty serial number and a null id each refuse the row, while the number 17
  // above was accepted as an id and turned into text.
  EXPECT_FALSE(Camera::fromJson(row(R"({"serial_number":"S4"})")));
  EXPECT_FALSE(Camera::fromJson(row(R"({"id":"d5","serial_number":""})")));
  EXPECT_FALSE(Camera::fromJson(row(R"({"id":null,"serial_number":"S6"})")));
}

// Either sign is enough: the connection type 4G, or a serial that starts with DERU in upper or
// lower case. "XDERU" has the letters in the wrong place, and 5G does not count.
TEST(CameraFromJson, CellularRules) {
  EXPECT_TRUE(Camera::looksCellular("TWK1", "4G"));
  EXPECT_TRUE(Camera::looksCellular("deru123", "wifi"));
  EXPECT_TRUE(Camera::looksCellular("DERU", ""));
  EXPECT_FALSE(Camera::looksCellular("TWK1", "wifi"));
  EXPECT_FALSE(Camera::looksCellular("XDERU", "5G"));
}

using CamerasTest = ApiTest;

TEST_F(CamerasTest, BothListShapesGiveTheSameCameras) {
  signIn();
  CamerasRepository repository(client.get());
  const QList<Camera> fromObject = runTask(repository.cameras());
  ASSERT_EQ(fromObject.size(), 2);
  EXPECT_EQ(fromObject[0].serial(), "TWK0001");
  EXPECT_EQ(fromObject[1].name(), "DERU0002");
  EXPECT_TRUE(fromObject[1].cellular());

  // Fetched before the script is set, because the script takes over the replies to this same path.
  const QJsonArray rows = runTask(client->get("/v2/devices"))["devices"].toArray();
  // The first reply serves the same rows as an array with two bad entries added, a string and an
  // object without a serial number; both are dropped, so the size stays 2. The second reply is
  // mere text and reads as an empty list.
  cloud.script("GET", "/v2/devices",
               {QJsonObject{{"body", QJsonArray(rows) + QJsonValue("not a row") + QJsonObject{{"id", "no serial"}}},
                            {"envelope", true}},
                QJsonObject{{"body", "unexpected"}}});
  const QList<Camera> fromArray = runTask(repository.cameras());
  ASSERT_EQ(fromArray.size(), 2);
  EXPECT_EQ(fromArray[0].id(), fromObject[0].id());
  EXPECT_EQ(fromArray[1].id(), "d/2");
  EXPECT_TRUE(runTask(repository.cameras()).isEmpty());

  cloud.script("GET", "/v2/devices", {QJsonObject{{"status", 503}}});
  // A failed request reaches the caller as an ApiException, so it cannot be mistaken for an
  // account without cameras. sites() differs: it answers an empty list.
  EXPECT_EQ(failure(repository.cameras()).first, 503);
}

TEST_F(CamerasTest, SitesSortedWithUnnamedOnes) {
  signIn();
  CamerasRepository repository(client.get());
  const SiteList list = runTask(repository.sites());
  QStringList names;
  for (const Site &site : list.sites) names << site.id + ":" + site.name;
  EXPECT_EQ(names, QStringList({"s1:Alpha", "s2:beta", "s3:Unnamed site"}));
  EXPECT_FALSE(list.limited);

  // Used by the next three sites() calls in order: a numeric id with limited set, a failure, and
  // limited given as text, which does not count as true.
  cloud.script(
      "GET", "/v2/sites",
      {QJsonObject{{"body", QJsonObject{{"sites", QJsonArray{QJsonObject{{"id", 5}}}}, {"limited", true}}}},
       QJsonObject{{"status", 500}}, QJsonObject{{"body", QJsonObject{{"sites", QJsonArray{}}, {"limited", "true"}}}}});
  const SiteList limited = runTask(repository.sites());
  ASSERT_EQ(limited.sites.size(), 1);
  EXPECT_EQ(limited.sites[0].id, "5");
  EXPECT_TRUE(limited.limited);
  const SiteList failed = runTask(repository.sites());
  EXPECT_TRUE(failed.sites.isEmpty());
  EXPECT_FALSE(failed.limited);
  EXPECT_FALSE(runTask(repository.sites()).limited);

  client->clear();
  EXPECT_TRUE(runTask(repository.sites()).sites.isEmpty());
}

TEST_F(CamerasTest, PasswordsAreSecrets) {
  signIn();
  CamerasRepository repository(client.get());
  std::unique_ptr<Secret> secret = runTask(repository.password("d1"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->reveal(), "cam-pass");
  EXPECT_EQ(secret->toString(), "<redacted>");
  secret->wipe();
  // EXPECT_THROW checks the type alone, so the inner handler checks the message and throws the
  // exception on.
  EXPECT_THROW(
      {
        try {
          secret->reveal();
        } catch (const std::logic_error &e) {
          EXPECT_STREQ(e.what(), "secret disposed");
          throw;
        }
      },
      std::logic_error);

  EXPECT_EQ(runTask(repository.password("d/2")), nullptr);  // empty password
  // The slash in the id travels as %2F, so it does not split the path.
  EXPECT_EQ(cloud.requests().last()["path"], "/v2/devices/d%2F2/credentials");
  // The {id} pattern matches the credentials path of d1. The second reply holds a number where
  // text is expected, which gives no secret.
  cloud.script(
      "GET", "/v2/devices/{id}/credentials",
      {QJsonObject{{"body", QJsonObject{{"password", "x"}}}}, QJsonObject{{"body", QJsonObject{{"password", 1234}}}}});
  EXPECT_EQ(runTask(repository.password("d1"))->reveal(), "x");
  EXPECT_EQ(runTask(repository.password("d1")), nullptr);
  // Both scripted replies are used up by now, so the 404 is the fake cloud's own answer for an
  // unknown device.
  EXPECT_EQ(failure(repository.password("nope")).first, 404);
}

}  // namespace
