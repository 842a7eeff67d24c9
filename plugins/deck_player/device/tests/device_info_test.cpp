/*
 * Checks how a QelDevice turns string maps of device information into flags and values, and what
 * survives when one map replaces another. The usual path is a fresh device, one or more
 * UpdateDeviceInfo calls, then the getters; the order of updates matters, because some results
 * depend on what the device held before. One test runs the updates against a reader on a second
 * thread. The remaining tests cover state outside the map: mode suspension, sensor positions, and
 * render slots with their shared frame memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/qel_device.h"

namespace deck_player {
namespace {

// The match is against the whole text, without trimming or number parsing: "0" is false, but "00"
// and " 0" are true. Text that is not one of the false words counts as true, even "no".
TEST(DeviceBool, Table) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"", false},    {"0", false},  {"false", false}, {"FALSE", false}, {"Null", false}, {"1", true},
               {"true", true}, {"yes", true}, {"00", true},     {" 0", true},     {"no", true}};
  for (const auto& c : cases) EXPECT_EQ(ParseDeviceBool(c.text), c.value) << '"' << c.text << '"';
}

TEST(DeviceInfo, KeptKeysFollowTheDeviceId) {
  // The id itself is not carried over: after an update without one, DeviceId reads empty although
  // the four keys stay.
  const DeviceInfo first = {{"id", "CAM1"},
                            {"isNvr", "1"},
                            {"cloud_interleaved_video_stream_count", "2"},
                            {"cloud_interleaved_binocular", "1"},
                            {"support_dual_sensor_stitch", "true"},
                            {"name", "door"}};
  struct Case {
    const char* what;
    DeviceInfo update;
    bool keeps;  // the three other kept keys
    bool recorder;
    const char* id;
    const char* name;
  } cases[] = {
      {"update without id keeps the four keys", {{"name", "hall"}}, true, true, "", "hall"},
      {"same id keeps them", {{"id", "CAM1"}}, true, true, "CAM1", ""},
      {"another id starts from the update alone", {{"id", "CAM2"}}, false, false, "CAM2", ""},
      {"an explicit value wins over the kept one", {{"isNvr", "0"}}, true, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QelDevice device(7);
    device.UpdateDeviceInfo(first);
    // Proves that the first map took effect, so a false recorder flag further down comes from the
    // second update.
    ASSERT_TRUE(device.IsRecorder());
    device.UpdateDeviceInfo(c.update);
    EXPECT_EQ(device.IsRecorder(), c.recorder);
    EXPECT_EQ(device.GetDeviceParam("cloud_interleaved_video_stream_count", ""), c.keeps ? "2" : "");
    EXPECT_EQ(device.GetDeviceParam("cloud_interleaved_binocular", ""), c.keeps ? "1" : "");
    EXPECT_EQ(device.SupportsStitch(), c.keeps);
    EXPECT_EQ(device.DeviceId(), c.id);
    EXPECT_EQ(device.GetDeviceParam("name", ""), c.name);  // everything else is replaced
  }
}

// The talk rate and the A-law flag can come from more than one key, and an empty value passes the
// choice on to the next key. With audio_16k "FALSE" the rate stays 8000 although support_audio16k
// is "1"; with audio_16k empty, support_audio16k "yes" gives 16000.
TEST(DeviceInfo, FlagsFromValues) {
  struct Case {
    DeviceInfo info;
    bool recorder;
    int talkRate;
    bool g711;
  } cases[] = {
      {{{"isNvr", "true"}}, false, 8000, true},  // only the one character "1" makes a recorder
      {{{"isNvr", "TRUE"}, {"support_g711a", "0"}}, false, 8000, false},
      {{{"isNvr", "1"}, {"support_g711a", "0"}}, true, 8000, true},  // a recorder is always A-law
      {{{"audio_16k", "FALSE"}, {"support_audio16k", "1"}}, false, 8000, true},
      {{{"audio_16k", ""}, {"support_audio16k", "yes"}}, false, 16000, true},
      {{{"support_audio16k", "null"}}, false, 8000, true},
      {{{"support_audio_g711a", "false"}}, false, 8000, false},
      {{{"support_g711a", ""}, {"supportG711", "0"}}, false, 8000, false},
  };
  for (const auto& c : cases) {
    QelDevice device(1);
    device.UpdateDeviceInfo(c.info);
    EXPECT_EQ(device.IsRecorder(), c.recorder);
    EXPECT_EQ(device.DeviceTalkRate(), c.talkRate);
    EXPECT_EQ(device.UsesG711ALaw(), c.g711);
  }
}

// The A-law flag lives apart from the map. The last update drops support_g711a, so the lookup
// falls back to "absent", while the flag set from it stays false.
TEST(DeviceInfo, MissingG711KeysKeepThePreviousFlag) {
  QelDevice device(1);
  EXPECT_TRUE(device.UsesG711ALaw());
  device.UpdateDeviceInfo({{"support_g711a", "0"}});
  EXPECT_FALSE(device.UsesG711ALaw());
  device.UpdateDeviceInfo({{"name", "x"}});
  EXPECT_FALSE(device.UsesG711ALaw());
  EXPECT_EQ(device.GetDeviceParam("support_g711a", "absent"), "absent");
}

// Workers read the information while the UI thread replaces it: every read sees one whole map.
TEST(DeviceInfo, ReadersCopyUnderTheLock) {
  QelDevice device(1);
  const DeviceInfo a = {{"id", "CAM1"}, {"name", "a"}, {"path", std::string(200, 'a')}};
  const DeviceInfo b = {{"id", "CAM1"}, {"name", "b"}, {"path", std::string(300, 'b')}};
  // One of the two maps must be in place before the reader starts, or its first look could find
  // neither and count as torn.
  device.UpdateDeviceInfo(a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      DeviceInfo copy = device.DeviceInfoCopy();
      if (copy != a && copy != b) ++torn;
      const std::string path = device.GetDeviceParam("path", "");
      if (path != a.at("path") && path != b.at("path")) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) device.UpdateDeviceInfo(i % 2 ? a : b);
  // The reader loops until this is set, so join would not return without it.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(device.DeviceId(), "CAM1");
}

TEST(DeviceInfo, ModeActivity) {
  QelDevice device(1);
  device.SetModeActive(1, false);
  EXPECT_TRUE(device.IsModeSuspended(1));
  device.SetModeActive(3, false);  // no such mode: nothing changes
  device.SetModeActive(-1, false);
  EXPECT_FALSE(device.IsModeSuspended(0));
  EXPECT_FALSE(device.IsModeSuspended(2));
  device.SetModeActive(1, true);
  EXPECT_FALSE(device.IsModeSuspended(1));
}

TEST(DeviceInfo, NoSensorsPlacedGivesAnEmptyList) {
  QelDevice device(5);
  EXPECT_TRUE(device.GetSensorPositionIds().empty());
}

TEST(DeviceInfo, FreshSlotsAndRetainedFrames) {
  QelDevice device(5);
  QelRender& slot = device.Slot(2, 15);
  EXPECT_EQ(slot.position, 0);
  EXPECT_TRUE(slot.perSlotTexture);
  EXPECT_EQ(slot.spareId, -1);
  EXPECT_EQ(slot.binding.codecId, -1);
  EXPECT_EQ(slot.binding.mode, -1);
  ASSERT_TRUE(AllocateRetainedFrame(slot, 16));
  EXPECT_EQ(SlotTextureRetain(&slot).get(), slot.pixelBuffer.get());
  // A second owner of the 16 bytes: the reset below drops the slot's own reference, and this one
  // keeps the buffer alive.
  std::shared_ptr<void> held = SlotTextureRetain(&slot);
  slot.position = 4;
  slot.textureId = 9;
  slot.perSlotTexture = false;
  slot.spareId = 3;
  ResetSlot(slot);
  EXPECT_EQ(slot.position, 0);
  EXPECT_EQ(slot.textureId, 0);
  EXPECT_EQ(slot.pixels, nullptr);
  EXPECT_FALSE(slot.perSlotTexture);  // kept by a reset
  EXPECT_EQ(slot.spareId, 3);
  EXPECT_FALSE(SlotTextureRetain(&slot));
  EXPECT_EQ(static_cast<std::vector<uint8_t>*>(held.get())->size(), 16u);  // the UI's copy lives on
}

}  // namespace
}  // namespace deck_player
