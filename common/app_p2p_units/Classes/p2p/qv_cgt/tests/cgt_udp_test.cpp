// Two transport ends over real UDP sockets on loopback, directly and through the lossy_link
// proxy process.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "cgt_harness.h"

using cgt_harness::UdpPeer;

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = uint8_t(r());
  return v;
}

// Sends data on ch from a (frames of 32 KB, waiting while 2 MiB are outstanding) and reads it all
// on b; returns what b read.
std::vector<uint8_t> transfer(UdpPeer& a, UdpPeer& b, uint8_t ch, const std::vector<uint8_t>& data) {
  std::thread writer([&] {
    size_t at = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (at < data.size() && std::chrono::steady_clock::now() < give_up) {
      int n = int(std::min<size_t>(32768, data.size() - at));
      int r = a.write(ch, data.data() + at, n);
      if (r == -102) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the engine's write says "later"
        continue;
      }
      if (r < 0) break;
      at += size_t(n);
    }
  });
  std::vector<uint8_t> got(data.size());
  int len = int(got.size());
  int r = b.read(ch, got.data(), &len, 60000);
  writer.join();
  EXPECT_EQ(0, r) << "read " << len << " of " << data.size();
  got.resize(size_t(len));
  return got;
}

}  // namespace

TEST(CgtUdp, LoopbackCarriesBulkAndEncipheredCgi) {
  UdpPeer a("UDPA-00000001-AAAAA", "127.0.0.1"), b("UDPB-00000002-BBBBB", "127.0.0.1");
  a.set_peer("127.0.0.1", b.port());
  b.set_peer("127.0.0.1", a.port());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto cgi = pattern(700, 3);
  ASSERT_EQ(700, a.write(0, cgi.data(), 700, true));
  const auto bulk = pattern(3 << 20, 4);
  EXPECT_TRUE(transfer(a, b, 1, bulk) == bulk);
  std::vector<uint8_t> got(700);
  int len = 700;
  ASSERT_EQ(0, b.read(0, got.data(), &len, 5000));
  EXPECT_TRUE(got == cgi);
  // And back the other way on the same link.
  const auto reply = pattern(200000, 5);
  EXPECT_TRUE(transfer(b, a, 4, reply) == reply);
}

TEST(CgtUdp, ThroughLossyLinkProxy) {
  UdpPeer a("UDPA-00000001-AAAAA", "127.0.0.1"), b("UDPB-00000002-BBBBB", "127.0.0.1");
  cgt_harness::LossyLinkProcess proxy;
  ASSERT_TRUE(
      proxy.start(TVV_BUILD_DIR "/lossy_link", b.port(),
                  {"--loss", "5", "--dup", "2", "--reorder", "5", "--delay", "5", "--jitter", "2", "--seed", "7"}));
  a.set_peer("127.0.0.1", proxy.port());  // b learns the proxy's address from the first datagram
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto bulk = pattern(1 << 20, 6);
  EXPECT_TRUE(transfer(a, b, 1, bulk) == bulk);
  EXPECT_GT(b.cgt()->dups_received, 0u);
}
