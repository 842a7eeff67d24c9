/*
 * Tests reads, writes, login, the probe's gate, traffic counting, query matching and file sending
 * without a network. The fixture attaches a fake backend to a client as its live session. Tests
 * steer the fake through its readable chunks, write answer and queued byte count, then inspect the
 * bytes it collected per channel. Those bytes accumulate, so an expected channel content covers
 * the earlier sends of the same test. Some tests set fields of the client record directly to end
 * the session or arm the probe.
 */
#include "client/client_connect.h"
#include "client/client_internal.h"
#include "client/client_io.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

struct ClientIo : ::testing::Test {
  LogCapture log;
  FakeBackend fake;
  PeerClient *client = nullptr;

  void SetUp() override {
    loadTestSettings();
    client = client_create("ABCD-1234567-XYZ", nullptr);
    ASSERT_NE(client, nullptr);
    fake.attach(client);
  }
  void TearDown() override {
    // Ends the session by hand, so the record is no longer marked connected when its reference is
    // dropped.
    client->connect_state = 0;
    client_release_for_traffic(client);
  }
  void armProbe(int64_t msFromNow) {
    // The sum is signed so that a negative offset works: -1 gives a probe whose time is already
    // up, with no waiting in the test.
    client->probe_deadline_ms = uint64_t(int64_t(client_now_ms()) + msFromNow);
    client->probe_armed = 1;
  }
  std::string commandBytes() {
    std::lock_guard<std::mutex> lock(fake.mutex);
    return fake.written[0];
  }
};

std::string header(size_t length) {
  // Built from a character list so that the zero bytes are kept. The length goes low byte first:
  // 16 gives 10 00, and 65535 gives FF FF, the most that two bytes hold.
  std::string h = {'\x01', '\x0A', 0, 0, char(length & 0xFF), char(length >> 8), 0, 0};
  return h;
}

TEST_F(ClientIo, ReadDeliversPartialCountOnTimeOut) {
  int got = -1;
  // Reading 0 bytes succeeds even without a buffer; a missing count, or a null buffer with a
  // length above 0, is -5.
  EXPECT_EQ(client_read(client, 1, nullptr, 0, 100, &got), 0);
  EXPECT_EQ(got, 0);
  char buffer[1000];
  EXPECT_EQ(client_read(client, 1, buffer, 10, 100, nullptr), -5);
  EXPECT_EQ(client_read(client, 1, nullptr, 10, 100, &got), -5);

  // Two chunks of three bytes: the read has to carry on past the first to fill all 6.
  fake.readable = {"abc", "def"};
  EXPECT_EQ(client_read(client, 1, buffer, 6, 100, &got), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_EQ(got, 6);

  // Only 300 of the 1000 bytes come. The result is the time-out code, yet the count still tells
  // the caller how much of the buffer is filled.
  fake.readable = {std::string(300, 'x'), ""};
  EXPECT_EQ(client_read(client, 1, buffer, 1000, 100, &got), -3);
  EXPECT_EQ(got, 300);
}

TEST_F(ClientIo, ReadAndWriteNeedASession) {
  client->connect_state = 0;
  char buffer[4];
  int got = 0;
  EXPECT_EQ(client_read(client, 1, buffer, 4, 100, &got), -1);
  EXPECT_EQ(client_write(client, 1, "x", 1, 100), -1);
  // The buffer check has its own code for a missing session, -11, where read and write give -1.
  EXPECT_EQ(client_check_buffer(client, 1, nullptr, nullptr), -11);
  EXPECT_FALSE(client_write_cgi(client, "get_status.cgi?", 100));
  EXPECT_EQ(client_read(nullptr, 1, buffer, 4, 100, &got), -1);
  EXPECT_EQ(client_write(nullptr, 1, "x", 1, 100), -1);
}

TEST_F(ClientIo, WriteToAFullChannelTimesOut) {
  // A backend that takes nothing uses up the 0 ms limit and ends as time-out -3; with answer 1
  // below, the same call writes all 4 bytes.
  fake.writeAnswer = 0;
  EXPECT_EQ(client_write(client, 2, "data", 4, 0), -3);
  EXPECT_EQ(client_write(client, 2, nullptr, 4, 0), -5);
  EXPECT_EQ(client_write(client, 2, nullptr, 0, 0), 0);
  fake.writeAnswer = 1;
  EXPECT_EQ(client_write(client, 2, "data", 4, 0), 4);
}

TEST_F(ClientIo, TrafficIsCountedPerChannelWhileOn) {
  // Counting is off at creation, so these 100 bytes must not appear in the totals checked later.
  client_write(client, 2, std::string(100, 'a').data(), 100, 100);
  EXPECT_EQ(client->bytes_sent, 0u);
  client->traffic_accounting = 1;
  client_write(client, 2, std::string(100, 'a').data(), 100, 100);
  fake.readable = {std::string(50, 'b')};
  char buffer[50];
  int got = 0;
  client_read(client, 3, buffer, 50, 100, &got);
  EXPECT_EQ(client->bytes_sent, 100u);
  EXPECT_EQ(client->channel_sent[2], 100u);
  EXPECT_EQ(client->bytes_received, 50u);
  EXPECT_EQ(client->channel_received[3], 50u);
}

TEST_F(ClientIo, LoginSendsTheStatusRequestWithEscapedPassword) {
  // "&", "=" and "%" would otherwise end or split the value in the camera's query parser.
  ASSERT_TRUE(client_login(client, "admin&userId=0", "pa&ss=w%rd"));
  std::string text =
      "GET /get_status.cgi?name=admin&loginuse=admin&userId=0&loginpas=pa%26ss%3Dw%25rd"
      "&user=admin&pwd=246810&";
  EXPECT_EQ(commandBytes(), header(text.size()) + text);
  // The limits follow the record's arrays with room for the terminator: 256 characters fit
  // user[257] and 63 fit password[64], one more is refused.
  EXPECT_FALSE(client_login(client, std::string(257, 'u').c_str(), "pw"));
  EXPECT_FALSE(client_login(client, "admin", std::string(64, 'p').c_str()));
  EXPECT_TRUE(client_login(client, std::string(256, 'u').c_str(), std::string(63, 'p').c_str()));
}

TEST_F(ClientIo, CommandLengthMustFitTheHeader) {
  std::string longest(65535, 'a');
  EXPECT_TRUE(client_write_command(client, longest.data(), unsigned(longest.size()), 100));
  // A length of 65536 would read as 0 in the two length bytes, so the command must be refused, not
  // cut.
  std::string tooLong(65536, 'a');
  EXPECT_FALSE(client_write_command(client, tooLong.data(), unsigned(tooLong.size()), 100));
  EXPECT_TRUE(client_write_cgi_nvr(client, "GET /raw.cgi?x=1", 100));
  // The refused command left no bytes between the two accepted ones, and the NVR form sent its 16
  // characters unchanged.
  EXPECT_EQ(commandBytes(), header(65535) + longest + header(16) + "GET /raw.cgi?x=1");
}

TEST_F(ClientIo, ProbeLetsOnlyStatusRequestsThrough) {
  // The prefix is 15 characters long, so the whole is 4097. It passes here without a probe and is
  // refused below with one, though it starts like a permitted status request.
  std::string request4097 = "get_status.cgi?" + std::string(4097 - 15, 'a');
  EXPECT_TRUE(client_write_command(client, request4097.data(), unsigned(request4097.size()), 100));
  armProbe(60000);
  // The command form passes with cmd 8000 or 2138 and a single command=0, in either order. A
  // repeated command=0, cmd 8001, a stream request or a line break is refused.
  struct Case {
    const char *text;
    bool sent;
  } cases[] = {
      {"get_status.cgi?name=admin&", true},
      {"GET /get_status.cgi?", true},
      {"trans_cmd_string.cgi?cmd=8000&command=0&", true},
      {"trans_cmd_string.cgi?command=0&cmd=2138", true},
      {"trans_cmd_string.cgi?cmd=8000&command=0&command=0", false},
      {"trans_cmd_string.cgi?cmd=8001&command=0", false},
      {"livestream.cgi?streamid=10&", false},
      {"get_status.cgi?a=1\r\nx", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(client_write_command(client, c.text, unsigned(strlen(c.text)), 100), c.sent) << c.text;
  EXPECT_FALSE(client_write_command(client, request4097.data(), unsigned(request4097.size()), 100));
  // Raw writes are refused on channel 0 as well, while reads of channel 0 stay open so that the
  // answer to a status request can arrive.
  EXPECT_EQ(client_write(client, 0, "raw", 3, 100), CLIENT_REFUSED_BY_POLICY);
  EXPECT_EQ(client_write(client, 1, "raw", 3, 100), CLIENT_REFUSED_BY_POLICY);
  char buffer[4];
  int got = 0;
  EXPECT_EQ(client_read(client, 1, buffer, 4, 100, &got), CLIENT_REFUSED_BY_POLICY);
  fake.readable = {"ok"};
  EXPECT_EQ(client_read(client, 0, buffer, 2, 100, &got), 2);

  armProbe(-1);  // deadline passed
  // Once the deadline has passed, even the status request and reads of channel 0 are refused.
  EXPECT_FALSE(client_write_command(client, "get_status.cgi?", 15, 100));
  EXPECT_EQ(client_read(client, 0, buffer, 2, 100, &got), CLIENT_REFUSED_BY_POLICY);
}

// An item between "&" signs has to match as a whole: command=01 and xcommand=0 contain the text
// but fail. Two matches fail as well, and a trailing "&" does no harm.
TEST(QueryPair, ExactlyOneMatchingItem) {
  struct Case {
    const char *query;
    const char *pair;
    bool expected;
  } cases[] = {
      {"cmd=8000&command=0", "command=0", true}, {"command=0", "command=0", true},
      {"command=01", "command=0", false},        {"command=0&command=0", "command=0", false},
      {"xcommand=0", "command=0", false},        {"cmd=8000", "command=0", false},
      {"command=0&", "command=0", true},         {"", "command=0", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(query_has_exact_pair(c.query, c.pair), c.expected) << c.query << " / " << c.pair;
}

// Bit by bit, independent of the unit's table.
uint32_t referenceCrc32(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // The subtraction gives all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t le32(const std::string &bytes, size_t at) {
  // Each byte passes through uint8_t first, because a signed char such as 0xA9 would otherwise
  // extend its sign into the higher bytes.
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
         uint32_t(uint8_t(bytes[at + 3])) << 24;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string &content) {
    // A writable array, since mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/p2p_file.XXXXXX";
    int fd = mkstemp(name);
    ssize_t n = content.empty() ? 0 : write(fd, content.data(), content.size());
    (void)n;
    close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

TEST(FileCrc, KnownValueAndPositionKept) {
  TempFile file("123456789");
  FILE *f = fopen(file.path.c_str(), "rb");
  // Starting at offset 3 shows two things: the CRC still covers the file from its beginning, and
  // the position is put back afterwards.
  fseek(f, 3, SEEK_SET);
  uint32_t crc = 0;
  ASSERT_EQ(file_crc32(f, &crc), 0);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(ftell(f), 3);
  fclose(f);
  EXPECT_EQ(file_crc32(nullptr, &crc), -1);
}

TEST_F(ClientIo, SendsAnEmptyFileAsAHeaderOnly) {
  TempFile file("");
  ASSERT_TRUE(client_send_binary_file(client, file.path.c_str(), 5));
  // The header is 20 bytes, with the file length at offset 6 and the CRC at 16, both low byte
  // first. The CRC of no bytes is 0.
  std::string sent = fake.written[6];
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(le32(sent, 0), 0xA916AB56u);
  EXPECT_EQ(le32(sent, 6), 0u);
  EXPECT_EQ(le32(sent, 16), 0u);
  EXPECT_EQ(sent.substr(4, 2), std::string(2, '\0'));
  EXPECT_EQ(sent.substr(10, 6), std::string(6, '\0'));
}

TEST_F(ClientIo, SendsAThreeMegabyteFileWithItsCrc) {
  std::string content(3 * 1024 * 1024, '\0');
  // A fixed seed gives the same content on every run.
  std::mt19937 random(7);
  for (char &c : content) c = char(random());
  TempFile file(content);
  ASSERT_TRUE(client_send_binary_file(client, file.path.c_str(), 5));
  std::string sent = fake.written[6];
  ASSERT_EQ(sent.size(), 20u + content.size());
  EXPECT_EQ(le32(sent, 6), uint32_t(content.size()));
  EXPECT_EQ(le32(sent, 16), referenceCrc32(content));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(sent.substr(20) == content);
}

TEST_F(ClientIo, FileSendGivesUpWhileTheChannelStaysFull) {
  TempFile file("payload");
  // With 600000 bytes reported as queued, the header still leaves, but none of the 7 payload bytes
  // follow.
  fake.queued = 600000;
  EXPECT_FALSE(client_send_binary_file(client, file.path.c_str(), 1));
  EXPECT_EQ(fake.written[6].size(), 20u);  // only the header went out
  EXPECT_FALSE(client_send_binary_file(client, "/nonexistent/file", 1));
  EXPECT_EQ(log.count("binary file open failed"), 1);
}

}  // namespace
