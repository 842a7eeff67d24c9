// The DNS codec: queries, answers with compression, bad lengths and pointer loops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_dns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Network byte order, high byte first: 0x8180 is written as 81 80.
void be16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Writes each label behind its length and ends with a zero byte: "a.example" becomes 1 a 7 example
// 0, 11 bytes. Label lengths are not checked, and an empty string gives the zero byte alone.
void name(Bytes& b, const std::string& dotted) {
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

// Header and one question for `q`; answers are appended by the caller.
Bytes reply(uint16_t id, const std::string& q, uint16_t answers) {
  // The header is always 12 bytes, so the question's name starts at offset 12, the pointer target
  // the tests use for it. The answer count is only written, and the caller must append that many
  // records.
  Bytes b;
  be16(b, id);
  be16(b, 0x8180);
  be16(b, 1);
  be16(b, answers);
  be16(b, 0);
  be16(b, 0);
  name(b, q);
  be16(b, 1);
  be16(b, 1);
  return b;
}

// The two top bits mark a pointer, so namePtr must fit in 14 bits. The time to live is 32 bits
// wide and written as two halves, 0 and 60; the whole record takes 16 bytes.
void answerA(Bytes& b, uint16_t namePtr, const uint8_t ip[4]) {
  be16(b, 0xC000 | namePtr);
  be16(b, 1);
  be16(b, 1);
  be16(b, 0);
  be16(b, 60);
  be16(b, 4);
  b.insert(b.end(), ip, ip + 4);
}

}  // namespace

TEST(QvDns, QueryLayout) {
  uint8_t buf[300];
  size_t n = qv_dns_build_query(buf, 17, "p2p.example.net");
  // 12 bytes of header, 17 for the name (1+3, 1+7, 1+3 and the ending zero) and 4 for type and
  // class.
  ASSERT_EQ(n, 12u + 17 + 4);
  const uint8_t head[12] = {0, 17, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, head, 12), 0);
  EXPECT_EQ(buf[12], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 13), 3), "p2p");
  EXPECT_EQ(buf[n - 5], 0);
  EXPECT_EQ(buf[n - 3], 1);  // QTYPE A
  EXPECT_EQ(buf[n - 1], 1);  // QCLASS IN

  EXPECT_EQ(qv_dns_build_query(buf, 1, std::string(128, 'a')), 0u) << "over 127 characters";
  EXPECT_EQ(qv_dns_build_query(buf, 1, "a..b"), 0u) << "empty label";
  EXPECT_EQ(qv_dns_build_query(buf, 1, std::string(64, 'a') + ".x"), 0u) << "label over 63";
}

TEST(QvDns, AnswerWithCompression) {
  const uint8_t ip1[4] = {127, 0, 0, 21};
  const uint8_t ip2[4] = {127, 0, 0, 22};
  Bytes b = reply(5, "p2p.example.net", 2);
  answerA(b, 12, ip1);
  answerA(b, 12, ip2);
  qv_dns_reply r{};
  ASSERT_TRUE(qv_dns_parse_reply(b, r));
  EXPECT_EQ(r.id, 5);
  EXPECT_STREQ(r.question, "p2p.example.net");
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.count, 2);
  EXPECT_STREQ(r.records[1].name, "p2p.example.net");
  EXPECT_EQ(r.records[1].a[3], 22);
}

// 300 is 0x012C, so the pointer is C1 2C. A parser that took only the low byte would read the name
// at offset 44.
TEST(QvDns, PointerUsesTheFull14BitOffset) {
  // The answer's name lives at offset 300, after an unrelated record that pads the datagram.
  const uint8_t ip[4] = {127, 0, 0, 30};
  Bytes b = reply(9, "cam.example", 2);
  // Answer 0: a TXT record whose data holds the name "far.example" at offset 300.
  be16(b, 0xC000 | 12);
  be16(b, 16);
  be16(b, 1);
  be16(b, 0);
  be16(b, 0);
  // The data starts after the two length bytes and must end behind the 13 bytes of "far.example"
  // at 300. The buffer holds 39 bytes here, so the length is 313 - 41 = 272.
  size_t dataLen = 300 + 13 - (b.size() + 2);
  be16(b, uint16_t(dataLen));
  b.resize(300, 0);
  name(b, "far.example");
  // Answer 1: an A record named by a pointer to offset 300.
  answerA(b, 300, ip);
  qv_dns_reply r{};
  ASSERT_TRUE(qv_dns_parse_reply(b, r));
  EXPECT_FALSE(r.error);
  // The TXT record is stepped over and not stored, so the A record is the only one counted.
  ASSERT_EQ(r.count, 1);
  EXPECT_STREQ(r.records[0].name, "far.example");
}

// A bad answer record still gives true, with r.error set and the records before it kept. False is
// only for a header or question that can't be read.
TEST(QvDns, MalformedAnswersEndTheParse) {
  const uint8_t ip[4] = {127, 0, 0, 40};
  {
    SCOPED_TRACE("data length beyond the datagram");
    Bytes b = reply(1, "a.example", 2);
    answerA(b, 12, ip);
    answerA(b, 12, ip);
    b[b.size() - 5] = 200;  // second record's data length low byte
    qv_dns_reply r{};
    ASSERT_TRUE(qv_dns_parse_reply(b, r));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.error_index, 1);
    EXPECT_EQ(r.error_dl, 200);
    EXPECT_EQ(r.count, 1);
  }
  {
    SCOPED_TRACE("a pointer to itself");
    Bytes b = reply(1, "a.example", 1);
    uint16_t self = uint16_t(b.size());
    be16(b, 0xC000 | self);
    // Ten zero bytes stand for type, class, time to live and data length, so the name is the only
    // thing wrong with the record.
    b.resize(b.size() + 10, 0);
    qv_dns_reply r{};
    ASSERT_TRUE(qv_dns_parse_reply(b, r));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.count, 0);
  }
  {
    SCOPED_TRACE("two pointers to each other");
    Bytes b = reply(1, "a.example", 1);
    uint16_t at = uint16_t(b.size());
    // The name is at 27 and points to 29, which points back to 27. Checking for a pointer to
    // itself would not catch this.
    be16(b, 0xC000 | (at + 2));
    be16(b, 0xC000 | at);
    b.resize(b.size() + 10, 0);
    qv_dns_reply r{};
    ASSERT_TRUE(qv_dns_parse_reply(b, r));
    EXPECT_TRUE(r.error);
  }
  {
    SCOPED_TRACE("a pointer past the end");
    Bytes b = reply(1, "a.example", 1);
    be16(b, 0xC000 | 0x3FFF);
    b.resize(b.size() + 10, 0);
    qv_dns_reply r{};
    ASSERT_TRUE(qv_dns_parse_reply(b, r));
    EXPECT_TRUE(r.error);
  }
  {
    SCOPED_TRACE("a name longer than 127 characters");
    Bytes b = reply(1, "a.example", 1);
    // Each label of 60 is allowed by itself; three of them with their dots make 182 characters.
    for (int i = 0; i < 3; ++i) {
      b.push_back(60);
      b.insert(b.end(), 60, 'x');
    }
    b.push_back(0);
    b.resize(b.size() + 14, 0);
    qv_dns_reply r{};
    ASSERT_TRUE(qv_dns_parse_reply(b, r));
    EXPECT_TRUE(r.error);
  }
  {
    SCOPED_TRACE("header and question cut short");
    Bytes b = reply(1, "a.example", 0);
    qv_dns_reply r{};
    // One byte short of the 12-byte header; the next call cuts off the question's class.
    EXPECT_FALSE(qv_dns_parse_reply(qv_bytes_in(b.data(), 11), r));
    EXPECT_FALSE(qv_dns_parse_reply(qv_bytes_in(b.data(), b.size() - 2), r));
  }
}

TEST(QvDns, CnameRecordsAreKept) {
  const uint8_t ip[4] = {127, 0, 0, 50};
  Bytes b = reply(3, "alias.example", 2);
  be16(b, 0xC000 | 12);
  be16(b, 5);
  be16(b, 1);
  be16(b, 0);
  be16(b, 60);
  Bytes target;
  name(target, "real.example");
  be16(b, uint16_t(target.size()));
  // The target name starts at 43, inside the CNAME record's data, and the A record's name points
  // there. Pointers may thus lead into earlier records, not only to the question.
  uint16_t targetAt = uint16_t(b.size());
  b.insert(b.end(), target.begin(), target.end());
  answerA(b, targetAt, ip);
  qv_dns_reply r{};
  ASSERT_TRUE(qv_dns_parse_reply(b, r));
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.records[0].type, 5);
  EXPECT_STREQ(r.records[0].cname, "real.example");
  EXPECT_STREQ(r.records[1].name, "real.example");
}
