/*
 * Checks the geometry of a zoomed view, the store that keeps views by key and signals their
 * changes, and the words a tile shows for a camera's status and age. The views are plain values:
 * zooming, panning and fitting each give a new one, while DigitalZoom holds the current ones. The
 * wording tests are tables, run row by row through describe and _ago.
 */
#include <QJsonObject>
#include <gtest/gtest.h>

#include "app/api/cameras.h"
#include "app/wall/digital_zoom.h"

namespace {

Camera camera(const char* serial = "TWK1", const char* type = "wifi", const char* lastSeen = nullptr) {
  QJsonObject row{{"id", "d1"}, {"serial_number", serial}, {"connection_type", type}};
  // Without a time the key is left out altogether, so an offline tile falls back to its other
  // details.
  if (lastSeen) row["last_seen_at"] = lastSeen;
  return *Camera::fromJson(row);
}

TEST(DigitalZoom, ViewsKeepThePointerOverTheSamePoint) {
  const ZoomView centre = ZoomView{}.zoomedAt(1.25, 0.5, 0.5);
  EXPECT_DOUBLE_EQ(centre.scale, 1.25);
  EXPECT_DOUBLE_EQ(centre.u, 0.5);
  // At scale 1.25 the view spans 1 / 1.25 = 0.8 of the picture, so its centre can go no further
  // right than 1 - 0.4 = 0.6.
  const ZoomView edge = ZoomView{}.zoomedAt(1.25, 1.0, 0.5);
  EXPECT_DOUBLE_EQ(edge.u, 1 - 0.5 / 1.25);  // clamped to 0.6
  // A drag to the right moves the centre left. At scale 2 half the view is 0.25 wide, and the
  // centre stops there so that the view stays inside the picture.
  const ZoomView panned = ZoomView::fit(2, 0.5, 0.5).panned(1.0, 0);
  EXPECT_DOUBLE_EQ(panned.u, 0.25);
  EXPECT_DOUBLE_EQ(ZoomView::fit(20, 0.5, 0.5).scale, 8);

  DigitalZoom zoom;
  int notes = 0;
  QObject::connect(&zoom, &DigitalZoom::changed, [&] { ++notes; });
  zoom.zoomAt("A", 0.8);  // below 1: nothing stored, nobody told
  EXPECT_FALSE(zoom.zoomed("A"));
  EXPECT_EQ(notes, 0);
  zoom.zoomAt("A", 1.25, 0.5, 0.5);
  zoom.pan("A", 0.1, 0);
  EXPECT_TRUE(zoom.zoomed("A"));
  EXPECT_EQ(notes, 2);
  // Only a reset that removes a zoom is signalled: the count goes to 3 here and stays there on the
  // second reset.
  zoom.reset("A");
  EXPECT_EQ(zoom.of("A"), ZoomView{});
  EXPECT_EQ(notes, 3);
  zoom.reset("A");
  EXPECT_EQ(notes, 3);
}

TEST(DigitalZoom, WhatATileSays) {
  struct Row {
    std::optional<TileStatus> status;
    bool busy;
    std::optional<QString> detail;
    const char* label;
  };
  // The third TileStatus argument is a delay in milliseconds: 1500 reads as 2 s, but 900 as "now".
  // For "offline" the detail depends on what else is known: the "resting" reason, then a delay,
  // then neither, which gives the advice on power and network.
  const Row rows[] = {
      {std::nullopt, false, std::nullopt, "Waiting"},
      {TileStatus("live"), false, std::nullopt, "Live"},
      {TileStatus("queued"), true, std::nullopt, "Waiting to connect"},
      {TileStatus("connecting", 1), true, std::nullopt, "Connecting"},
      {TileStatus("connecting", 2), true, QStringLiteral("Attempt 2"), "Connecting"},
      {TileStatus("authenticating"), true, std::nullopt, "Signing in to the camera"},
      {TileStatus("starting"), true, std::nullopt, "Starting video"},
      {TileStatus("reconnecting", 1, 1500), true, QStringLiteral("Trying again in 2 s"), "Reconnecting"},
      {TileStatus("reconnecting", 1, 900), true, QStringLiteral("Trying again now"), "Reconnecting"},
      {TileStatus("reconnecting", 1), true, std::nullopt, "Reconnecting"},
      {TileStatus("offline", 0, std::nullopt, QStringLiteral("resting")), false,
       QStringLiteral("The station has stopped trying. It tries again when the camera is back, and every 10 minutes."),
       "Cannot be reached"},
      {TileStatus("offline", 2, 4000), false, QStringLiteral("Trying again in 4 s"), "Camera offline"},
      {TileStatus("offline", 2), false, QStringLiteral("Check its power and network"), "Camera offline"},
      {TileStatus("authFailed"), false,
       QStringLiteral("Hold its reset button about 10 seconds, then set it up again in the mobile app"),
       "Password refused: reset the camera"},
      {TileStatus("error"), false, QStringLiteral("It will be tried again"), "Could not play"},
      {TileStatus("idle"), false, std::nullopt, "Idle"},
  };
  for (const Row& row : rows) {
    const TileWords words = describe(row.status, camera());
    EXPECT_EQ(words.busy, row.busy) << row.label;
    EXPECT_EQ(words.detail, row.detail) << row.label;
    EXPECT_EQ(words.label, row.label);
  }
  EXPECT_EQ(describe(TileStatus("live"), camera()).colour, QColor(0x10, 0xB9, 0x81));
  // The same status as in the table, but this serial number changes the retry interval in the text
  // from 10 to 30 minutes.
  EXPECT_EQ(describe(TileStatus("offline", 0, std::nullopt, QStringLiteral("resting")), camera("DERU1")).detail,
            QStringLiteral("The station has stopped trying. It tries again when the camera is back, and every 30 "
                           "minutes."));
  // A known last-seen time replaces the power and network advice. The age is counted from today,
  // so only the start and end of the text can be compared.
  const auto seen = describe(TileStatus("offline", 3), camera("TWK1", "wifi", "2020-01-01T00:00:00Z")).detail;
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->startsWith("Last seen ") && seen->endsWith(" d ago")) << seen->toStdString();
}

TEST(DigitalZoom, Ago) {
  const QDateTime now(QDate(2026, 1, 5), QTime(12, 0));
  // Values on either side of a change of unit. Ages round down: 119 minutes is still 1 h, and 23 h
  // 59 min is not yet a day.
  const std::pair<qint64, const char*> rows[] = {{59, "just now"},
                                                 {60, "1 min ago"},
                                                 {119 * 60, "1 h ago"},
                                                 {(23 * 60 + 59) * 60, "23 h ago"},
                                                 {24 * 3600, "1 d ago"}};
  for (const auto& [seconds, want] : rows) EXPECT_EQ(_ago(now.addSecs(-seconds), now), want) << seconds;
}

}  // namespace
