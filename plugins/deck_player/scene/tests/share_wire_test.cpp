// Scene-sharing payloads and a renderer's mailbox, without libobs: the byte layout peers read,
// which CPU frames a consumer takes, and which frames the sender thread sends in which order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "scene/ipc/ipc_transport.h"
#include "scene/ipc_mailbox.h"
#include "scene/scene_share_wire.h"

namespace deck_player {
namespace {

// Reads a little-endian number byte by byte, so neither alignment nor the host's byte order
// matters: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. Each byte is widened before the shift, because
// shifting an int by 32 or more is undefined. There is no bounds check, so tests assert the
// payload's size first.
uint64_t Le(const std::vector<uint8_t>& p, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[at + size_t(i)]) << (8 * i);
  return v;
}

TEST(SceneShareWire, PayloadLayouts) {
  share::Descriptor d;
  d.width = 1920;
  d.height = 1080;
  d.handle = 0x1234;
  d.frameNumber = 77;
  d.timeMs = 1700000000123;
  const auto descriptor = share::BuildDescriptor(d);
  ASSERT_EQ(descriptor.size(), 40u);
  EXPECT_EQ(std::string(descriptor.begin(), descriptor.begin() + 4), "PSTX");
  EXPECT_EQ(Le(descriptor, 4, 2), 1u);
  EXPECT_EQ(Le(descriptor, 6, 2), 1u);
  EXPECT_EQ(Le(descriptor, 16, 4), 0x1234u);
  EXPECT_EQ(Le(descriptor, 20, 4), 0u);
  EXPECT_EQ(Le(descriptor, 24, 8), 77u);
  EXPECT_EQ(Le(descriptor, 32, 8), 1700000000123u);

  std::vector<uint8_t> pixels(3 * 2 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i);
  std::vector<uint8_t> frame;
  // The 40-byte header is followed by 3 x 2 x 4 = 24 pixel bytes. The 8-byte fields at 20 and 28
  // are not 8-aligned, so a plain struct with natural padding would not match this layout. The
  // refused 0x8000 x 0x8000 frame further down needs 2^32 bytes, one more than the 4-byte count at
  // offset 36 can hold.
  ASSERT_TRUE(share::BuildCpuFrame(pixels.data(), 3, 2, 5, 1700000000456, &frame));
  ASSERT_EQ(frame.size(), 40u + 24u);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "PFRM");
  EXPECT_EQ(Le(frame, 8, 4), 3u);
  EXPECT_EQ(Le(frame, 12, 4), 2u);
  EXPECT_EQ(Le(frame, 16, 4), 12u);  // stride
  EXPECT_EQ(Le(frame, 20, 8), 5u);
  EXPECT_EQ(Le(frame, 28, 8), 1700000000456u);
  EXPECT_EQ(Le(frame, 36, 4), 24u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), frame.begin() + 40));
  // A byte count beyond 32 bits is never built.
  EXPECT_FALSE(share::BuildCpuFrame(pixels.data(), 0x8000, 0x8000, 1, 1, &frame));

  share::Descriptor back;
  EXPECT_TRUE(share::ReadDescriptor(descriptor, &back));
  EXPECT_EQ(back.frameNumber, 77u);
  // A descriptor has to be exactly 40 bytes; one trailing byte is enough to refuse it.
  auto longer = descriptor;
  longer.push_back(0);
  EXPECT_FALSE(share::ReadDescriptor(longer, &back)) << "41 bytes";
}

// A PFRM header over a payload of `payloadBytes` pixel bytes.
std::vector<uint8_t> Header(uint32_t width, uint32_t height, uint32_t stride, uint32_t count, size_t payloadBytes,
                            uint16_t version = 1, uint16_t kind = 1) {
  // The fields are written just as given and never checked against each other, which lets a case
  // contradict itself. Whatever is not written, such as the time at offset 28 and the pixels,
  // stays zero.
  std::vector<uint8_t> p(40 + payloadBytes);
  memcpy(p.data(), "PFRM", 4);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(4, version, 2);
  put(6, kind, 2);
  put(8, width, 4);
  put(12, height, 4);
  put(16, stride, 4);
  put(20, 1, 8);
  put(36, count, 4);
  return p;
}

// A usable frame has stride >= width x 4, and stride x height equal to both the count and the
// pixel bytes present. Padded rows pass: 20 >= 16 and 20 x 2 = 40. A stride of 12 fails although
// 12 x 2 = 24 matches its count. 0x80000000 x 2 is 2^32, which would wrap to 0 and agree with a
// count of 0 in 32-bit arithmetic.
TEST(SceneShareWire, WhichCpuFramesAConsumerTakes) {
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    bool usable;
  } cases[] = {
      {"tight rows", Header(4, 2, 16, 32, 32), true},
      {"padded rows", Header(4, 2, 20, 40, 40), true},
      {"count 4 claiming 1920 x 1080", Header(1920, 1080, 7680, 4, 4), false},
      {"stride below width x 4", Header(4, 2, 12, 24, 24), false},
      {"count not stride x height", Header(4, 2, 16, 36, 36), false},
      {"payload shorter than the count", Header(4, 2, 16, 32, 31), false},
      {"payload longer than the count", Header(4, 2, 16, 32, 33), false},
      {"count 0", Header(0, 0, 0, 0, 0), false},
      {"width 0", Header(0, 2, 16, 32, 32), false},
      {"stride x height wraps 32 bits", Header(4, 2, 0x80000000u, 0, 0), false},
      {"version 2", Header(4, 2, 16, 32, 32, 2), false},
      {"kind 2", Header(4, 2, 16, 32, 32, 1, 2), false},
  };
  for (const auto& c : cases) {
    share::CpuFrame f;
    // Reading succeeds even for the bad headers, so a true result here does not make a frame fit
    // for copying; CpuFrameUsable decides that.
    ASSERT_TRUE(share::ReadCpuFrame(c.payload, &f)) << c.name;
    EXPECT_EQ(share::CpuFrameUsable(f, c.payload.size()), c.usable) << c.name;
  }
  // Padded rows come out tight.
  auto padded = Header(2, 2, 12, 24, 24);
  // Each row has 8 pixel bytes and 4 of padding, so bytes 8 to 11 are skipped and the second row
  // starts at 12. The caller provides the 2 x 4 x 2 = 16 bytes of output.
  for (size_t i = 0; i < 24; ++i) padded[40 + i] = uint8_t(i);
  share::CpuFrame f;
  ASSERT_TRUE(share::ReadCpuFrame(padded, &f));
  std::vector<uint8_t> tight(16);
  share::CopyTightRows(f, tight.data());
  EXPECT_EQ(tight, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19}));
}

// A session that records what it is sent; its first send waits until the test lets it go.
class RecordingSession : public ipc::IpcSession {
 public:
  explicit RecordingSession(uint64_t id) : id_(id) {}
  ipc::SessionInfo GetInfo() override { return {id_, nullptr, 0, 0, 0}; }
  void SetLatestFrame(uint32_t, uint32_t, const uint8_t*) override {}
  bool Send(const ipc::Packet&) override { return true; }
  // Records the payload before waiting, so WaitFor can return while this send is still held. The
  // wait gives up the mutex, which lets Sent and Release run meanwhile. Senders and the test wait
  // on the same condition variable, hence notify_all.
  bool SendBinary(const std::vector<uint8_t>& payload, uint64_t sessionId) override {
    std::unique_lock lock(mutex_);
    sent_.push_back({payload, sessionId});
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    return true;
  }
  void Close() override { state_ = ipc::kClosed; }
  void SetOnPacket(PacketCallback) override {}
  void SetOnClosed(ClosedCallback) override {}
  int GetState() override { return state_; }
  void SetOnState(StateCallback) override {}

  // Takes no lock, so it has to be called before the session is posted to a mailbox.
  void Hold() { hold_ = true; }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns false after 20 seconds, so a sender that never gets here fails the test instead of
  // hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
  }
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  const uint64_t id_;
  // Atomic because the state is read and changed without mutex_, which guards hold_ and sent_.
  std::atomic<int> state_{ipc::kOpen};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> sent_;
};

TEST(SceneShareMailbox, NewestFrameOfAKindWinsDescriptorsGoFirstClosedSessionsGetNothing) {
  auto open = std::make_shared<RecordingSession>(7);
  auto closed = std::make_shared<RecordingSession>(8);
  closed->Close();
  IpcMailbox mailbox;
  // With A held inside its send, the later posts have to queue up. Otherwise B could go out before
  // C replaces it and the order would depend on timing.
  open->Hold();
  mailbox.Post({'A'}, {open, closed}, false);
  ASSERT_TRUE(open->WaitFor(1));  // the sender is inside the first send
  mailbox.Post({'B'}, {open}, false);
  mailbox.Post({'C'}, {open}, false);  // replaces B, unsent
  mailbox.Post({'D'}, {open, nullptr}, true);
  // Only B counts as replaced: D is of the other kind, so it waits beside C and overtakes it. This
  // is read before the release, while C and D are certain to be unsent.
  EXPECT_EQ(mailbox.Replaced(), 1u);
  open->Release();
  ASSERT_TRUE(open->WaitFor(3));
  const auto sent = open->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, std::vector<uint8_t>{'A'});
  EXPECT_EQ(sent[1].first, std::vector<uint8_t>{'D'});
  EXPECT_EQ(sent[2].first, std::vector<uint8_t>{'C'});
  for (const auto& s : sent) EXPECT_EQ(s.second, 7u);  // each session's own id
  EXPECT_TRUE(closed->Sent().empty());
  mailbox.Stop();
  mailbox.Post({'E'}, {open}, false);  // after Stop: dropped
  EXPECT_EQ(open->Sent().size(), 3u);
}

// A renderer goes away (on the graphics or UI thread) while its sender writes to a consumer that
// has stopped reading: the teardown returns at once, and the sender ends on its own once the write
// comes back, letting the session go.
TEST(SceneShareMailbox, TeardownNeverWaitsForAStalledConsumer) {
  auto stalled = std::make_shared<RecordingSession>(9);
  stalled->Hold();
  auto mailbox = std::make_unique<IpcMailbox>();
  mailbox->Post({'A'}, {stalled}, false);
  ASSERT_TRUE(stalled->WaitFor(1));  // the sender is inside the write
  mailbox->Post({'B'}, {stalled}, false);
  // A thread's join has no time limit, so the future is what bounds the wait for the destructor.
  std::promise<void> gone;
  std::future<void> done = gone.get_future();
  std::thread teardown([&] {
    mailbox.reset();
    gone.set_value();
  });
  // The result is kept and checked only after the join. Leaving the test early would destroy a
  // joinable thread and end the process, and a destructor that did wait needs the release before
  // it can finish.
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stalled->Release();
  teardown.join();
  EXPECT_TRUE(returned) << "the teardown waited for the consumer";
  // The sender may still hold its reference for a moment after the release, so this polls for up
  // to 2000 x 10 ms = 20 s until only the test's own is left.
  for (int i = 0; i < 2000 && stalled.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stalled.use_count(), 1) << "the sender kept the session";
  EXPECT_EQ(stalled->Sent().size(), 1u) << "a frame still waiting at the teardown is dropped";
}

}  // namespace
}  // namespace deck_player
