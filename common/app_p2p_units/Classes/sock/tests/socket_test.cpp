/*
 * Runs the connection layer, the socket and the pipe against a hand-written TCP peer on the
 * loopback interface. The Connected fixture opens a connection and accepts it on the peer, after
 * which tests compare raw bytes in one direction and per-channel data in the other. Further tests
 * feed broken or cut packets and check that the connection ends. The last ones cover refused
 * connects, the kind table and a pipe without any socket.
 */
#include "sock/zr_conn.h"
#include "sock/zr_pipe.h"
#include "sock/zr_socket.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time out of the measured span.
long elapsedMs(Clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

struct Connected : ::testing::Test {
  LoopbackPeer peer;
  zr_conn *conn = nullptr;
  void SetUp() override {
    zr_address address{"127.0.0.1", peer.port()};
    // Opening before accepting works on one thread because the listening socket's backlog lets the
    // kernel finish the TCP handshake by itself.
    ASSERT_EQ(zr_conn_open(ZR_KIND_SOCKET, 2000, &address, &conn), 0);
    ASSERT_TRUE(peer.accept());
  }
  void TearDown() override {
    // SetUp may have failed before a connection existed, and TearDown still runs then.
    if (conn != nullptr) zr_conn_close(conn);
  }
  std::string read(uint8_t channel, size_t n, int timeoutMs = 2000) {
    std::string out(n, '\0');
    ssize_t got = zr_conn_read(conn, channel, out.data(), n, timeoutMs);
    // Error codes are negative, so both a failure and a zero count become an empty string and fail
    // the caller's comparison.
    out.resize(got > 0 ? (size_t)got : 0);
    return out;
  }
};

TEST_F(Connected, WritesAreFramedPerChannel) {
  ASSERT_EQ(zr_conn_write(conn, 1, "hello", 5, 1000), 5);
  // 7 header bytes plus 5 of payload; the length 5 goes low byte first, as 05 00.
  std::vector<uint8_t> bytes = peer.receive(12);
  std::vector<uint8_t> expected{0xFF, 0x14, 0x35, 0xFF, 0x01, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(bytes, expected);

  // A long write goes out in packets of at most 4089 payload bytes.
  std::string big(10000, '\0');
  // A repeating alphabet makes lost or reordered packets visible. 10000 bytes need at least three
  // packets, since two hold at most 8178.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_EQ(zr_conn_write(conn, 2, big.data(), big.size(), 1000), (ssize_t)big.size());
  std::string joined;
  while (joined.size() < big.size()) {
    auto [channel, payload] = peer.receivePacket();
    // When no packet comes, receivePacket gives channel -1, so this check also ends the loop
    // instead of letting it spin.
    ASSERT_EQ(channel, 2);
    ASSERT_LE(payload.size(), 4089u);
    ASSERT_GT(payload.size(), 0u);
    joined += payload;
  }
  EXPECT_EQ(joined, big);
}

TEST_F(Connected, IncomingPacketsReachTheirChannels) {
  peer.sendPacket(2, "two");
  peer.sendPacket(0, "zero");
  // Header and payload split over several TCP segments.
  std::vector<uint8_t> split = LoopbackPeer::packet(1, 3, "one");
  peer.sendRaw({split.begin(), split.begin() + 3});
  peer.sendRaw({split.begin() + 3, split.end()});
  // Channels are read in another order than their packets were sent, so data for one channel must
  // wait without blocking the others.
  EXPECT_EQ(read(0, 4), "zero");
  EXPECT_EQ(read(2, 3), "two");
  EXPECT_EQ(read(1, 3), "one");
  // Starting at 99 shows that the check really writes both counts, as 0 could otherwise be left
  // over.
  size_t in = 99, out = 99;
  EXPECT_EQ(zr_conn_check(conn, 2, &in, &out), 0);
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(zr_conn_check(conn, 3, &in, &out), ZR_SOCKET_NO_CHANNEL);
}

TEST_F(Connected, ReadTimesOutAndReturnsPartialData) {
  auto start = Clock::now();
  char buffer[20];
  EXPECT_EQ(zr_conn_read(conn, 1, buffer, 20, 300), ZR_SOCKET_TIMEOUT);
  // The bound is 50 ms below the timeout, leaving slack for clock and timer rounding.
  EXPECT_GE(elapsedMs(start), 250);

  peer.sendPacket(1, "0123456789");
  // Half of the requested bytes arrived: the call returns those 10 rather than the timeout code.
  EXPECT_EQ(zr_conn_read(conn, 1, buffer, 20, 300), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

// A bad header from the peer ends the whole connection; nothing of it reaches a channel.
struct BadPacket {
  const char *name;
  std::vector<uint8_t> bytes;
};

// Joins the live connection of the fixture with a packet per test case.
class BadPackets : public Connected, public ::testing::WithParamInterface<BadPacket> {};

TEST_P(BadPackets, EndTheConnection) {
  peer.sendRaw(GetParam().bytes);
  char buffer[8];
  // This read waits until the bad packet has been handled, so the write after it meets a
  // connection that has already ended. Reading first matters: a write straight after sendRaw could
  // still succeed.
  ssize_t r = zr_conn_read(conn, 0, buffer, sizeof buffer, 3000);
  EXPECT_TRUE(r == ZR_SOCKET_CLOSING || r == 0) << r;
  EXPECT_EQ(zr_conn_write(conn, 0, "x", 1, 100), ZR_SOCKET_CLOSING);
  EXPECT_TRUE(peer.receive(1, 3000).empty());  // the peer sees the close
}

// Each case breaks one header rule: a channel past 2, a wrong fourth start byte, a length of 0,
// and 4090, one more than the largest payload. The lambda supplies the test name suffix, which
// GoogleTest requires to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Socket, BadPackets,
                         ::testing::Values(BadPacket{"ChannelThree", LoopbackPeer::packet(3, 2, "hi")},
                                           BadPacket{"StartCode", {0xFF, 0x14, 0x35, 0xFE, 0, 2, 0, 'h', 'i'}},
                                           BadPacket{"EmptyPayload", LoopbackPeer::packet(0, 0, "")},
                                           BadPacket{"PayloadOver4089",
                                                     LoopbackPeer::packet(0, 4090, std::string(4090, 'x'))}),
                         [](const auto &info) { return std::string(info.param.name); });

// The peer closes inside a packet (part of the header, the header alone, part of the payload):
// the connection ends like any other close instead of waiting for bytes that never come.
class CutPackets : public Connected, public ::testing::WithParamInterface<size_t> {};

TEST_P(CutPackets, EndTheConnection) {
  std::vector<uint8_t> bytes = LoopbackPeer::packet(1, 10, "0123456789");
  // The whole packet is 17 bytes, 7 of header and 10 of payload; the parameter says how many of
  // them are sent.
  peer.sendRaw({bytes.begin(), bytes.begin() + long(GetParam())});
  peer.closePeer();
  char buffer[8];
  ssize_t r = zr_conn_read(conn, 1, buffer, sizeof buffer, 5000);
  EXPECT_TRUE(r == ZR_SOCKET_CLOSING || r == 0) << r;
  EXPECT_EQ(zr_conn_write(conn, 1, "x", 1, 100), ZR_SOCKET_CLOSING);
}

// 3 stops inside the start code, 7 right after the header, and 12 after 5 of the 10 payload bytes.
INSTANTIATE_TEST_SUITE_P(Socket, CutPackets, ::testing::Values(size_t(3), size_t(7), size_t(12)));

TEST_F(Connected, PeerCloseFailsReadsAndWrites) {
  peer.sendPacket(1, "last");
  peer.closePeer();
  char buffer[8];
  ssize_t r;
  // Whatever arrived before the close may still be read; then the channel fails.
  do {
    r = zr_conn_read(conn, 1, buffer, sizeof buffer, 3000);
  } while (r > 0);
  EXPECT_TRUE(r == ZR_SOCKET_CLOSING || r == 0) << r;
  // The loop may end on 0 or on the closing code, but a further read must give the closing code.
  EXPECT_EQ(zr_conn_read(conn, 1, buffer, sizeof buffer, 100), ZR_SOCKET_CLOSING);
}

TEST(Socket, DisconnectedSocketRefusesWrites) {
  LoopbackPeer peer;
  static const uint32_t sizes[3] = {0, 0, 0};
  zr_socket *sock = zr_socket_create(3, sizes);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(zr_socket_connect(sock, "127.0.0.1", peer.port(), 2000), 0);
  ASSERT_TRUE(peer.accept());
  // Disconnecting leaves the object allocated, so it can still be asked to write and must be freed
  // separately.
  EXPECT_EQ(zr_socket_disconnect(sock), 0);
  EXPECT_EQ(zr_socket_write(sock, 0, "x", 1, 100), ZR_SOCKET_CLOSING);
  zr_socket_free(sock);
}

TEST(Socket, ConnectFailuresAndKinds) {
  LoopbackPeer peer;
  // The port was just bound and then closed, so the connect meets a port without a listener.
  zr_address closed{"127.0.0.1", peer.closePort()};
  zr_conn *conn = nullptr;
  EXPECT_EQ(zr_conn_open(ZR_KIND_SOCKET, 2000, &closed, &conn), -1);
  // A failed open must leave the handle null, so a caller can't close a connection that never
  // existed.
  EXPECT_EQ(conn, nullptr);
  zr_address bad{"not an address", 15203};
  EXPECT_EQ(zr_conn_open(ZR_KIND_SOCKET, 2000, &bad, &conn), -1);
  // Kind 2 isn't in the table, so this fails before any address is used.
  EXPECT_EQ(zr_conn_open(2, 2000, &closed, &conn), -1);
  EXPECT_EQ(zr_kind_state(3), 0);
  EXPECT_EQ(zr_kind_state(2), -2);
  // No shared listening object in this program.
  EXPECT_EQ(zr_conn_listen(ZR_KIND_SOCKET, 100, 15203, &conn), -1);
}

TEST(Pipe, FullPipeTimesOutAndCloseWakesReaders) {
  zr_pipe *pipe = zr_pipe_create(4096);
  ASSERT_NE(pipe, nullptr);
  std::string block(5000, 'p');
  // Only 4096 of the 5000 bytes fit; the pipe stores what it can and returns that count instead of
  // waiting for room.
  EXPECT_EQ(zr_pipe_write(pipe, block.data(), block.size(), 10), 4096);
  // With no room at all the writer waits its 10 ms and gets the timeout code.
  EXPECT_EQ(zr_pipe_write(pipe, "x", 1, 10), -2);
  EXPECT_EQ(zr_pipe_size(pipe), 4096u);
  zr_pipe_close(pipe);
  EXPECT_EQ(zr_pipe_size(pipe), 0u);
  char buffer[4];
  // A wait of 0 means no limit, so this call would hang if the close didn't stay in force for
  // later readers.
  EXPECT_EQ(zr_pipe_read(pipe, buffer, sizeof buffer, 0), 0);  // no wait after a close
  zr_pipe_free(pipe);
}

}  // namespace
