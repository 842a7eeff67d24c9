// The page-share encoder on its own: sizes, the newest-frame slot, pacing, strides, key frames in
// packet mode (libx264) and I420 frames in frame mode. Deliveries are awaited, never slept for.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "page_share/page_share_h264_encoder.h"

namespace deck_player {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the encoder handed out, awaited with a generous deadline.
struct Deliveries {
  struct Item {
    std::vector<uint8_t> bytes;
    int64_t timestampUs;
    bool keyFrame;
    int width, height;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Item> items;
  bool hold = false;  // frame mode: the callback waits while set

  PageShareFrameCallback Packets() {
    return [this](const std::string& session, std::vector<uint8_t> unit, int64_t ts, bool key, int w, int h) {
      EXPECT_EQ(session, "s1");
      Add({std::move(unit), ts, key, w, h});
    };
  }
  PageShareI420FrameCallback Frames() {
    return [this](const std::string& session, std::vector<uint8_t> i420, int64_t ts, int w, int h) {
      EXPECT_EQ(session, "s1");
      Add({std::move(i420), ts, false, w, h});
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return !hold; });
    };
  }
  void Add(Item item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return items.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return items.size();
  }
};

// An RGBA picture of `w` x `h` in rows of `stride` bytes: four quadrants of their own colour, and
// `padding` in the bytes beyond each row.
std::vector<uint8_t> Picture(int w, int h, int stride, uint8_t padding = 0) {
  std::vector<uint8_t> p(size_t(stride) * h, padding);
  const uint8_t colours[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
      uint8_t* at = &p[size_t(y) * stride + size_t(x) * 4];
      at[0] = c[0], at[1] = c[1], at[2] = c[2], at[3] = 255;
    }
  return p;
}

std::vector<int> NalTypes(const std::vector<uint8_t>& unit) {
  std::vector<int> types;
  for (size_t i = 2; i + 1 < unit.size(); ++i)
    if (unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] == 1) types.push_back(unit[i + 1] & 0x1F);
  return types;
}

TEST(PageShareEncoder, FrameModeGivesTightI420OfTheEvenSizeWithTheCallersTimestamps) {
  const struct {
    int width, height, outWidth, outHeight;
  } cases[] = {{640, 480, 640, 480}, {1281, 721, 1280, 720}, {3, 3, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Deliveries got;
    PageShareH264Encoder encoder("s1", c.width, c.height, 30, 0, nullptr, got.Frames());
    const auto picture = Picture(320, 240, 320 * 4);
    encoder.SubmitFrame(picture.data(), 320, 240, 320 * 4, 1234567);
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.items[0].width, c.outWidth);
    EXPECT_EQ(got.items[0].height, c.outHeight);
    EXPECT_EQ(got.items[0].bytes.size(), size_t(c.outWidth) * c.outHeight * 3 / 2);
    EXPECT_EQ(got.items[0].timestampUs, 1234567);
  }
}

TEST(PageShareEncoder, TheNewestWaitingFrameWinsAndAnotherSizeIsDropped) {
  Deliveries got;
  got.hold = true;  // the first delivery waits until the test lets it go
  PageShareH264Encoder encoder("s1", 64, 36, 30, 0, nullptr, got.Frames());
  const auto picture = Picture(64, 36, 256);
  encoder.SubmitFrame(picture.data(), 64, 36, 256, 1);
  ASSERT_TRUE(got.WaitFor(1));
  // While the thread is busy with frame 1, two more come: only the second of them is converted.
  encoder.SubmitFrame(picture.data(), 64, 36, 256, 2);
  encoder.SubmitFrame(picture.data(), 64, 36, 256, 3);
  got.Release();
  ASSERT_TRUE(got.WaitFor(2));
  // A frame of another size is dropped (the scaler keeps the first size); the next one is not.
  const auto larger = Picture(128, 72, 512);
  encoder.SubmitFrame(larger.data(), 128, 72, 512, 4);
  ASSERT_TRUE(got.WaitFor(2));
  // (Should 5 find 4 still waiting, 5 replaces it: either way 4 is never delivered.)
  encoder.SubmitFrame(picture.data(), 64, 36, 256, 5);
  ASSERT_TRUE(got.WaitFor(3));
  std::vector<int64_t> stamps;
  for (auto& item : got.items) stamps.push_back(item.timestampUs);
  EXPECT_EQ(stamps, (std::vector<int64_t>{1, 3, 5}));
}

TEST(PageShareEncoder, PacingAtFifteenFramesASecond) {
  PageShareH264Encoder encoder("s1", 64, 36, 15, 0, nullptr, [](auto&&...) {});
  const int64_t now = SteadyNs();
  EXPECT_TRUE(encoder.ShouldSubmitFrame(now));  // nothing accepted yet
  const auto picture = Picture(64, 36, 256);
  encoder.SubmitFrame(picture.data(), 64, 36, 256, 0);
  // The next is due 1/15 s after the first's due time, and may come a quarter of that early.
  EXPECT_FALSE(encoder.ShouldSubmitFrame(now + 49'999'999));
  EXPECT_TRUE(encoder.ShouldSubmitFrame(now + 50'000'000));
  // Taken: the one after is due 1/15 s later on the same schedule.
  EXPECT_FALSE(encoder.ShouldSubmitFrame(now + 66'666'666 + 49'999'999));
  EXPECT_TRUE(encoder.ShouldSubmitFrame(now + 66'666'666 + 50'000'000));
}

// A 30-a-second render loop with a few milliseconds of jitter offers its passes for 10 s; each
// pass that is due renders and hands its frame over (as the renderer does). The frames taken stay
// within 5 % of the rate asked: no pass is lost to the loop's phase.
TEST(PageShareEncoder, AThirtyFrameLoopDeliversTheRateAsked) {
  constexpr int64_t kPassNs = 1'000'000'000 / 30;
  const auto picture = Picture(64, 36, 256);
  for (int asked : {10, 15, 25, 30}) {
    SCOPED_TRACE(asked);
    PageShareH264Encoder encoder("s1", 64, 36, asked, 0, nullptr, [](auto&&...) {});
    const int64_t start = SteadyNs();
    uint32_t noise = 12345;
    int taken = 0;
    for (int pass = 0; pass < 300; ++pass) {
      noise = noise * 1103515245u + 12345u;
      const int64_t jitterNs = int64_t(noise >> 8) % 8'000'000 - 4'000'000;  // -4 .. +4 ms
      const int64_t passStart = start + pass * kPassNs + jitterNs;
      if (!encoder.ShouldSubmitFrame(passStart)) continue;
      encoder.SubmitFrame(picture.data(), 64, 36, 256, passStart / 1000);
      ++taken;
    }
    EXPECT_GE(taken, asked * 10 * 95 / 100);
    EXPECT_LE(taken, asked * 10 * 105 / 100);
  }
}

TEST(FramePacer, ALoopThatFellBehindStartsAgainWithoutABurst) {
  FramePacer pacer(20);
  EXPECT_TRUE(pacer.Take(0));
  EXPECT_TRUE(pacer.Take(50'000'000));
  // Half a second without a pass: one frame, then the schedule runs from there.
  EXPECT_TRUE(pacer.Take(600'000'000));
  EXPECT_FALSE(pacer.Take(610'000'000));
  EXPECT_FALSE(pacer.Take(637'000'000));
  EXPECT_TRUE(pacer.Take(638'000'000));
  // A new rate keeps the due time already set (700 ms) and may come a quarter of its interval early.
  pacer.SetRate(10);
  EXPECT_FALSE(pacer.Take(674'999'999));
  EXPECT_TRUE(pacer.Take(675'000'000));
}

TEST(PageShareEncoder, StridesBelowTheRowAreIgnoredAndPaddingIsLeftOut) {
  Deliveries tight, padded;
  {
    PageShareH264Encoder a("s1", 64, 36, 30, 0, nullptr, tight.Frames());
    PageShareH264Encoder b("s1", 64, 36, 30, 0, nullptr, padded.Frames());
    const auto rows = Picture(64, 36, 256);
    const auto wide = Picture(64, 36, 256 + 36, 0xEE);
    b.SubmitFrame(wide.data(), 64, 36, 255, 1);  // stride below 4 x width: ignored
    b.SubmitFrame(nullptr, 64, 36, 256, 1);
    b.SubmitFrame(wide.data(), 0, 36, 256, 1);
    b.SubmitFrame(wide.data(), 64, 36, 256 + 36, 2);
    a.SubmitFrame(rows.data(), 64, 36, 256, 2);
    ASSERT_TRUE(tight.WaitFor(1));
    ASSERT_TRUE(padded.WaitFor(1));
  }
  ASSERT_EQ(padded.items.size(), 1u);
  EXPECT_EQ(padded.items[0].timestampUs, 2);
  EXPECT_EQ(padded.items[0].bytes, tight.items[0].bytes);
}

TEST(PageShareEncoder, AccessUnitsAreAnnexBWithParameterSetsOnEveryThirtiethKeyFrame) {
  Deliveries got;
  PageShareH264Encoder encoder("s1", 1281, 721, 15, 2000000, got.Packets(), nullptr);
  const auto picture = Picture(320, 180, 320 * 4);
  for (int i = 0; i < 61; ++i) {
    encoder.SubmitFrame(picture.data(), 320, 180, 320 * 4, 1000 * i);
    ASSERT_TRUE(got.WaitFor(size_t(i + 1))) << i;  // one unit per frame: nothing waits in the slot
  }
  for (size_t i = 0; i < got.items.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& unit = got.items[i];
    EXPECT_EQ(unit.width, 1280);
    EXPECT_EQ(unit.height, 720);
    EXPECT_EQ(unit.timestampUs, int64_t(1000 * i));
    EXPECT_EQ(unit.keyFrame, i % 30 == 0);
    ASSERT_GE(unit.bytes.size(), 4u);
    EXPECT_EQ(unit.bytes[0], 0);
    EXPECT_EQ(unit.bytes[1], 0);
    const std::vector<int> nals = NalTypes(unit.bytes);
    const bool parameterSets = std::count(nals.begin(), nals.end(), 7) && std::count(nals.begin(), nals.end(), 8);
    EXPECT_EQ(parameterSets, unit.keyFrame);
    EXPECT_EQ(std::count(nals.begin(), nals.end(), 5) > 0, unit.keyFrame);  // an IDR slice
  }
}

TEST(PageShareEncoder, AnnexBFormOfLengthPrefixedUnits) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char* name;
    Bytes in, out;
  } cases[] = {
      {"four-byte start code kept", {0, 0, 0, 1, 0x65, 9}, {0, 0, 0, 1, 0x65, 9}},
      {"three-byte start code kept", {0, 0, 1, 0x41, 9}, {0, 0, 1, 0x41, 9}},
      {"lengths become start codes",
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}},
      {"zero length", {0, 0, 0, 0, 0x67}, {}},
      {"length past the end", {0, 0, 0, 9, 0x67, 1}, {}},
      {"bytes left over", {0, 0, 0, 2, 0x67, 0x42, 5, 6}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PageShareH264Encoder::ToAnnexB(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace deck_player
