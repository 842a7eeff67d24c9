// What the call for help sends: the dispatch body for each case of camera, kind, note and place.
#include <QJsonObject>
#include <gtest/gtest.h>

#include "app/api/cameras.h"
#include "app/wall/sos_dialog.h"

namespace {

// Writes the same id, serial number and name into every row after the case's own fields, so the
// cameras differ only in where they are. The parsed result is dereferenced at once, so a row must
// be one that Camera::fromJson accepts.
Camera camera(QJsonObject row) {
  row["id"] = "d1";
  row["serial_number"] = "TWK0001";
  row["name"] = "Gate";
  return *Camera::fromJson(row);
}

}  // namespace

TEST(SosBody, DescriptionByCameraKindNoteAndPlace) {
  const Camera onMap = camera({{"latitude", 51.5}, {"longitude", -0.1}, {"address", "1 High St"}});
  const Camera addressOnly = camera({{"address", "Dock 4"}});
  const Camera nameOnly = camera({{"location_name", "Back yard"}});
  const Camera nowhere = camera({});
  struct Case {
    std::optional<Camera> camera;
    std::optional<SosKind> kind;
    QString note, place;
    const char* description;
  };
  // The parts come in a fixed order: kind, camera, location, note. A camera with coordinates gets
  // no location words even though it has an address. Otherwise a typed place wins over the saved
  // one: "Dock 4, north door" replaces "Dock 4". A place of only spaces counts as empty, so "Back
  // yard" is used.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", "", "Manual SOS from the Tarnwick station"},
      {std::nullopt, SosKind::medical, "  ", "", "Medical from the Tarnwick station"},
      {std::nullopt, std::nullopt, "", " Gate 2 ", "Manual SOS from the Tarnwick station. Location: Gate 2"},
      {onMap, std::nullopt, "", "", "Manual SOS from the Tarnwick station, camera \"Gate\""},
      {onMap, SosKind::fire, " smoke on floor 2 ", "",
       "Fire from the Tarnwick station, camera \"Gate\". smoke on floor 2"},
      {addressOnly, std::nullopt, "", "", "Manual SOS from the Tarnwick station, camera \"Gate\". Location: Dock 4"},
      {addressOnly, SosKind::breakIn, "two", "Dock 4, north door",
       "Break-in from the Tarnwick station, camera \"Gate\". Location: Dock 4, north door. two"},
      {nameOnly, std::nullopt, "", "  ", "Manual SOS from the Tarnwick station, camera \"Gate\". Location: Back yard"},
      {nowhere, SosKind::suspicious, "", "", "Suspicious person from the Tarnwick station, camera \"Gate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const QJsonObject body = sosBody(c.camera, c.kind, c.note, c.place);
    EXPECT_EQ(body["description"].toString().toStdString(), c.description);
    EXPECT_EQ(body["priority"].toString(), "CRITICAL");
    EXPECT_EQ(body["event_type"].toString(), c.kind ? sosEventType(*c.kind) : QString("panic"));
    EXPECT_EQ(body.contains("serial"), c.camera.has_value());
    if (c.camera) {
      EXPECT_EQ(body["serial"].toString(), "TWK0001");
    }
    // Four keys with a camera (description, priority, event_type, serial), three without; the
    // exact count fails on an extra field, such as coordinates.
    EXPECT_EQ(body.size(), c.camera ? 4 : 3);
  }
  const char* types[] = {"intrusion", "fire", "medical", "suspicious"};
  const char* labels[] = {"Break-in", "Fire", "Medical", "Suspicious person"};
  // Both tables are indexed by the kind's integer value, so they must keep the enum's order and
  // grow with it.
  for (SosKind kind : kSosKinds) {
    EXPECT_EQ(sosEventType(kind), types[int(kind)]);
    EXPECT_EQ(sosLabel(kind), labels[int(kind)]);
  }
}
