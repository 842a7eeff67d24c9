/*
 * Pins the exact text and numbers that the engine's protocol types produce, so that a changed
 * message, layout or description shows up as a failed comparison. Events are compared as whole
 * JSON strings, layouts through a table and then cell by cell, and commands through the text made
 * from type() and toString(). Each test builds its own values and shares no state with the others.
 */
#include "core/commands.h"
#include "core/events.h"
#include "core/layout.h"

#include <gtest/gtest.h>

namespace {

std::string bytes(const EngineEvent &event) { return event.toJson().toBytes().toStdString(); }

// Raw bytes are compared, not parsed JSON, so key order, spacing and number format are part of the
// contract: a reordered field fails here although a JSON parser would accept it.
TEST(Protocol, EventJsonByteForByte) {
  EXPECT_EQ(bytes(AckEvent(1)), R"({"v":1,"type":"ack","id":1,"code":"ok","message":""})");
  EXPECT_EQ(bytes(ErrorEvent(7, ErrorCode::slotBusy)),
            R"({"v":1,"type":"error","id":7,"code":"slotBusy","message":"slot holds another camera"})");
  // Empty optionals must be written as null and not left out, so that both cameraState events
  // carry the same keys.
  EXPECT_EQ(bytes(CameraStateEvent("SIM0001", 0, "live", 0, std::nullopt, std::nullopt)),
            R"({"v":1,"type":"cameraState","cameraId":"SIM0001","slot":0,"state":"live","attempt":0,)"
            R"("retryInMs":null,"reason":null})");
  EXPECT_EQ(bytes(CameraStateEvent("SIM0001", 0, "reconnecting", 1, 1000, QStringLiteral("connectTimeout"))),
            R"({"v":1,"type":"cameraState","cameraId":"SIM0001","slot":0,"state":"reconnecting",)"
            R"("attempt":1,"retryInMs":1000,"reason":"connectTimeout"})");
  // The quote inside the camera id has to come out escaped, and 25.5 keeps its fraction while 812
  // is written without one.
  EXPECT_EQ(bytes(StatsEvent("C\"2", 25.5, 812, 1920, 1080)),
            R"({"v":1,"type":"stats","cameraId":"C\"2","fps":25.5,"kbps":812,"width":1920,"height":1080})");
}

TEST(Protocol, EveryErrorCodeWithItsMessage) {
  // Each row holds the JSON from the code's value up to the message; the loop adds the common head
  // and the closing brace. The loop walks this table and not the enum, so a new code needs its own
  // row.
  const std::pair<ErrorCode, const char *> codes[] = {
      {ErrorCode::shuttingDown, R"("shuttingDown","message":"engine is shutting down")"},
      {ErrorCode::unsupported, R"("unsupported","message":"not supported by this camera")"},
      {ErrorCode::sdkTimeout, R"("sdkTimeout","message":"SDK did not answer in time")"},
      {ErrorCode::sdkRejected, R"("sdkRejected","message":"camera refused")"},
      {ErrorCode::unknownCamera, R"("unknownCamera","message":"camera is not assigned")"},
      {ErrorCode::notLive, R"("notLive","message":"camera is not live")"},
      {ErrorCode::slotBusy, R"("slotBusy","message":"slot holds another camera")"},
      {ErrorCode::slotOutOfRange, R"("slotOutOfRange","message":"slot is outside the current layout")"},
      {ErrorCode::cameraInOtherSlot, R"("cameraInOtherSlot","message":"camera is assigned to another slot")"},
  };
  for (const auto &[code, tail] : codes)
    EXPECT_EQ(bytes(ErrorEvent(3, code)), std::string(R"({"v":1,"type":"error","id":3,"code":)") + tail + "}");
  // A message passed in replaces the default "camera refused", while the code stays sdkRejected.
  EXPECT_EQ(bytes(ErrorEvent(4, ErrorCode::sdkRejected, sdkCallFailed)),
            R"({"v":1,"type":"error","id":4,"code":"sdkRejected","message":"SDK call failed"})");
}

TEST(Protocol, LayoutsAndTheirCells) {
  struct Want {
    Layout layout;
    const char *label;
    // A cell may cover several grid squares, so cells is not always grid times grid: 1+5 has a
    // grid of 3, nine squares, but only 6 cells.
    int grid, cells, native;
  };
  // The rows follow the order of Layout::all(), because the loop compares the two by index.
  const Want all[] = {
      {Layout::g1x1, "1x1", 1, 1, 0},   {Layout::g2x2, "2x2", 2, 4, 1},   {Layout::g3x3, "3x3", 3, 9, 4},
      {Layout::g4x4, "4x4", 4, 16, 7},  {Layout::g5x5, "5x5", 5, 25, 8},  {Layout::g6x6, "6x6", 6, 36, 9},
      {Layout::g7x7, "7x7", 7, 49, 10}, {Layout::g8x8, "8x8", 8, 64, 11}, {Layout::s1p5, "1+5", 3, 6, 2},
      {Layout::s1p7, "1+7", 4, 8, 3},   {Layout::s2p8, "2+8", 4, 10, 5},  {Layout::s1p12, "1+12", 4, 13, 6}};
  // Has to stop the test on a mismatch, since the loop would read past the end of a shorter
  // Layout::all().
  ASSERT_EQ(Layout::all().size(), std::size(all));
  for (size_t i = 0; i < std::size(all); ++i) {
    const Want &w = all[i];
    EXPECT_EQ(Layout::all()[i], w.layout);
    EXPECT_EQ(w.layout.label(), QString::fromLatin1(w.label));
    EXPECT_EQ(w.layout.gridSize(), w.grid);
    EXPECT_EQ(w.layout.cells(), w.cells) << w.label;
    EXPECT_EQ(w.layout.nativeType(), w.native);
  }
  using C = Cell;
  auto cellsOf = [](Layout layout) {
    QList<Cell> out;
    for (int i = 0; i < layout.cells(); ++i) out.append(layout.cell(i));
    return out;
  };
  // The big cell takes four of the nine squares and the single cells the other five, so the grid
  // is filled with no gap or overlap. The same sum holds for the three 4 by 4 layouts below: 9 +
  // 7, 4 + 4 + 8 and 4 + 12 all give 16.
  EXPECT_EQ(cellsOf(Layout::s1p5),
            (QList<C>{{0, 0, 2, 2}, {2, 0, 1, 1}, {2, 1, 1, 1}, {0, 2, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}}));
  EXPECT_EQ(cellsOf(Layout::s1p7), (QList<C>{{0, 0, 3, 3},
                                             {3, 0, 1, 1},
                                             {3, 1, 1, 1},
                                             {3, 2, 1, 1},
                                             {0, 3, 1, 1},
                                             {1, 3, 1, 1},
                                             {2, 3, 1, 1},
                                             {3, 3, 1, 1}}));
  EXPECT_EQ(cellsOf(Layout::s2p8), (QList<C>{{0, 0, 2, 2},
                                             {2, 0, 2, 2},
                                             {0, 2, 1, 1},
                                             {1, 2, 1, 1},
                                             {2, 2, 1, 1},
                                             {3, 2, 1, 1},
                                             {0, 3, 1, 1},
                                             {1, 3, 1, 1},
                                             {2, 3, 1, 1},
                                             {3, 3, 1, 1}}));
  // The big cell does not come first here: it has index 5, in the middle of the grid, and cell 0
  // is a single square.
  EXPECT_EQ(cellsOf(Layout::s1p12), (QList<C>{{0, 0, 1, 1},
                                              {1, 0, 1, 1},
                                              {2, 0, 1, 1},
                                              {3, 0, 1, 1},
                                              {0, 1, 1, 1},
                                              {1, 1, 2, 2},
                                              {3, 1, 1, 1},
                                              {0, 2, 1, 1},
                                              {3, 2, 1, 1},
                                              {0, 3, 1, 1},
                                              {1, 3, 1, 1},
                                              {2, 3, 1, 1},
                                              {3, 3, 1, 1}}));
  // One sample stands for each plain grid: index 4 is 1 * 3 + 1, so both coordinates are 1, and
  // index 63 is 7 * 8 + 7, the last cell.
  EXPECT_EQ(Layout(Layout::g3x3).cell(4), (C{1, 1, 1, 1}));
  EXPECT_EQ(Layout(Layout::g8x8).cell(63), (C{7, 7, 1, 1}));
}

TEST(Protocol, CommandTypesAndDescriptions) {
  // The expected texts leave some arguments out on purpose of the check: the assign row is given
  // "admin" and a Secret and shows neither, the snapshot row drops its path and the record row its
  // 3600. "offscreen" appears only in the move whose last flag is true.
  const std::pair<std::unique_ptr<Command>, const char *> rows[] = {
      {std::make_unique<SetLayoutCmd>(1, Layout::s1p12, 2), "setLayout setLayout#1(1+12, page 2)"},
      {std::make_unique<AssignCmd>(2, 5, false, "SIM0001", "SIM0001", "admin", Secret("hunter2"), Quality::high),
       "assign assign#2(slot 5, camera SIM0001, high)"},
      {std::make_unique<MoveCmd>(3, "SIM0001", 9, true), "move move#3(SIM0001, slot 9, offscreen)"},
      {std::make_unique<MoveCmd>(4, "SIM0001", 1), "move move#4(SIM0001, slot 1)"},
      {std::make_unique<UnassignCmd>(5, 3), "unassign unassign#5(slot 3)"},
      {std::make_unique<SetQualityCmd>(6, "C", Quality::low), "setQuality setQuality#6(C, low)"},
      {std::make_unique<PtzCmd>(7, "C", PtzAction::zoomIn), "ptz ptz#7(C, zoomIn)"},
      {std::make_unique<SnapshotCmd>(8, "C", "/tmp/a.jpg"), "snapshot snapshot#8(C)"},
      {std::make_unique<RecordCmd>(9, "C", true, 3600), "record record#9(C, true)"},
      {std::make_unique<AudioCmd>(10, "C", true, false), "audio audio#10(C, listen true, talk false)"},
  };
  for (const auto &[command, want] : rows) EXPECT_EQ((command->type() + " " + command->toString()).toStdString(), want);
}

}  // namespace
