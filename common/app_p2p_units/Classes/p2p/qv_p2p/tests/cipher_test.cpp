// Cipher use: key material, init strings, device-id check codes and the enciphered frame, with
// golden values made by an independent implementation over the test deployment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "p2p/qv_p2p/tests/test_config.h"

using qvtest::hex;
using qvtest::testConfig;
using qvtest::testKeys;

namespace {

// Enciphers an arbitrary field text into the engine form, to reach parse steps the generator
// never produces.
std::string rawInitString(const std::string& fields, const std::string& keyPart) {
  const qv_key_material& km = testKeys();
  // Zero padding fills the last block, and a text that already ends on a block boundary gets a
  // whole extra one, so at least one zero byte always follows the fields. The 36-character text of
  // the "without check value" case becomes 48 bytes, hence 96 hex digits.
  std::vector<uint8_t> buf((fields.size() / 16 + 1) * 16, 0);
  std::memcpy(buf.data(), fields.data(), fields.size());
  EXPECT_TRUE(qv_aes128_cbc_encrypt(qv_key_bytes(km.k0), qv_key_bytes(km.iv), buf.data(), buf.size()));
  // One character more than the digits need leaves room for a terminating zero; pop_back drops it
  // so that it does not end up inside the joined string.
  std::string h(buf.size() * 2 + 1, '\0');
  qv_hex_upper(buf.data(), buf.size(), h.data());
  h.pop_back();
  // An empty key part also drops the colon, so the text then ends with the hex digits.
  return std::string(km.init_prefix, 4) + h + (keyPart.empty() ? "" : ":" + keyPart);
}

std::string marker() { return std::string(testKeys().marker, 8); }
std::string tag() { return std::string(testKeys().init_tag, 3); }

}  // namespace

// The other golden values rest on this key material, so a mismatch here explains failures further
// down. The explicit lengths keep the comparisons from relying on a terminator.
TEST(QvCipher, KeyMaterialFromTestDeployment) {
  const qv_key_material& km = testKeys();
  EXPECT_EQ(std::string(km.k0, 16), "16D1AC1B1A542471");
  EXPECT_EQ(std::string(km.iv, 16), "60868A187404496F");
  EXPECT_EQ(std::string(km.salt, 8), "22AE3206");
  EXPECT_EQ(std::string(km.marker, 8), "E9C49207");
}

TEST(QvCipher, EngineInitStringParses) {
  qv_initstr s;
  ASSERT_EQ(qv_initstr_parse(testKeys(), testConfig().engineInitString, s), 0);
  EXPECT_EQ(s.app_number, 11877370u);
  // This k1 feeds SessionKeyGolden, whose result is in turn the key of
  // EncipheredFrameGoldenAndRoundTrip.
  EXPECT_EQ(hex(s.k1, 16), "c1d40afde90ecc86d8e2230a10fb7f4e");
  EXPECT_STREQ(s.hosts, "");
  EXPECT_STREQ(s.ips, "127.0.0.2-127.0.0.3");
  EXPECT_STREQ(s.prefixes, "all");
  ASSERT_NE(s.check, nullptr);
  EXPECT_STREQ(s.check, "565DEFE3C");
}

TEST(QvCipher, InitStringFieldTable) {
  const qv_key_material& km = testKeys();
  const std::string good =
      qv_initstr_make(km, 11877370, "p2p.example+p2q.example", "127.0.0.2", "TESTABCD", "jtDibRVq4uHu", true);
  std::string seventeen = good.substr(0, 4) + std::string(17, 'A') + ":k";
  std::string badHexChar = good;
  // Index 10 lies behind the four-character prefix, so this spoils the seventh hex digit and
  // leaves prefix and length intact.
  badHexChar[10] = 'G';
  std::string otherPrefix = "ZZZZ" + good.substr(4);
  // An empty host list still counts as a field: marker, tag, number, hosts, addresses and prefixes
  // make six, the fewest accepted here. A seventh field is the check value, which may be absent
  // but must match when present.
  struct Case {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"generated with check", good, 0},
      {"without check value", rawInitString(marker() + "," + tag() + ",11877370,,127.0.0.2,all", "k2"), 0},
      {"wrong prefix", otherPrefix, -101},
      {"hex part of 17 characters", seventeen, -101},
      {"non-hex character", badHexChar, -101},
      {"five fields", rawInitString(marker() + "," + tag() + ",11877370,,127.0.0.2", "k"), -101},
      {"wrong marker", rawInitString("00000000," + tag() + ",1,,127.0.0.2,all", "k"), -101},
      {"wrong tag", rawInitString(marker() + ",QQQ,1,,127.0.0.2,all", "k"), -101},
      {"wrong check value", rawInitString(marker() + "," + tag() + ",11877370,,127.0.0.2,all,000000000", "k"), -101},
      {"empty", "", -101},
      {"too long", std::string(km.init_prefix, 4) + std::string(QV_INITSTR_MAX, '0'), -101},
  };
  for (const Case& c : cases) {
    qv_initstr s;
    EXPECT_EQ(qv_initstr_parse(km, c.text, s), c.result) << c.name;
  }
}

TEST(QvCipher, OneCharacterKeyPartIsLeftOutOfTheMessageKey) {
  const qv_key_material& km = testKeys();
  qv_initstr withOne;
  qv_initstr withNone;
  ASSERT_EQ(qv_initstr_parse(km, qv_initstr_make(km, 11877370, "", "127.0.0.2", "all", "x", true), withOne), 0);
  ASSERT_EQ(qv_initstr_parse(km, qv_initstr_make(km, 11877370, "", "127.0.0.2", "all", "", true), withNone), 0);
  EXPECT_EQ(hex(withOne.k1, 16), hex(withNone.k1, 16));
  // Two characters are the shortest key part that changes k1; one character gives the same key as
  // none.
  qv_initstr withTwo;
  ASSERT_EQ(qv_initstr_parse(km, qv_initstr_make(km, 11877370, "", "127.0.0.2", "all", "xy", true), withTwo), 0);
  EXPECT_NE(hex(withTwo.k1, 16), hex(withNone.k1, 16));
}

// Dashes may stand anywhere or be missing, but letter case counts. The closing letters belong to
// the whole id: ASFNP fits 12345678 and is refused for 12345679.
TEST(QvCipher, DeviceIdCheckTable) {
  const qv_key_material& km = testKeys();
  struct Case {
    const char* id;
    int result;
  } cases[] = {
      {"TEST-12345678-ASFNP", 0},
      {"TEST12345678ASFNP", 0},
      {"TE-ST-1234-5678-AS-FNP", 0},
      {"ABCD-00000001-FMRRA", 0},
      {"TEST-12345678-asfnp", -4},
      {"TEST-12345678-ASFNQ", -4},
      {"TEST-12345679-ASFNP", -4},
      {"TEST-12345678-ASFN", -4},
      {"TEST-12345678-ASFNPX", -4},
      {"TEST-1234567X-ASFNP", -4},
      {"", -4},
  };
  for (const Case& c : cases) {
    qv_did did{};
    EXPECT_EQ(qv_did_check(km, 11877370, c.id, &did), c.result) << c.id;
  }
  EXPECT_EQ(qv_did_check(km, 11877370, nullptr, nullptr), -4);
  // The id passes under 11877370, so the app number must enter the check code too.
  EXPECT_EQ(qv_did_check(km, 11877371, "TEST-12345678-ASFNP", nullptr), -4) << "another app number";
}

TEST(QvCipher, DeviceIdCheckKeepsTheCallersText) {
  // A writable array rather than a literal, so that stripping the dashes in place would show up in
  // the comparison below.
  char text[] = "TEST-12345678-ASFNP";
  qv_did did{};
  ASSERT_EQ(qv_did_check(testKeys(), 11877370, text, &did), 0);
  EXPECT_STREQ(text, "TEST-12345678-ASFNP");
  EXPECT_STREQ(did.compact, "TEST12345678ASFNP");
  EXPECT_EQ(std::string(did.prefix, 4), "TEST");
  EXPECT_EQ(did.number, 12345678u);
}

TEST(QvCipher, SessionKeyGolden) {
  qv_initstr s;
  ASSERT_EQ(qv_initstr_parse(testKeys(), testConfig().engineInitString, s), 0);
  uint8_t key[16];
  qv_session_key_derive(12345678, s.k1, testKeys().marker, key);
  EXPECT_EQ(hex(key, 16), "cc34af79235f9509b01ce35d70c1eea0");
}

// The sizes follow ((data + 5) / 16 + 1) * 16, five bytes being the code and the length. 10 bytes
// make 15 and fit one block; 11 make exactly 16 and still take a second, because at least one byte
// of padding remains.
TEST(QvCipher, EncipheredFrameSizes) {
  struct Case {
    size_t data;
    size_t frame;
  } cases[] = {{0, 16}, {10, 16}, {11, 32}, {26, 32}, {27, 48}, {1099, 1120}};
  for (const Case& c : cases) EXPECT_EQ(qv_enc_frame_size(c.data), c.frame) << c.data;
}

TEST(QvCipher, EncipheredFrameGoldenAndRoundTrip) {
  const uint8_t key[16] = {0xcc, 0x34, 0xaf, 0x79, 0x23, 0x5f, 0x95, 0x09,
                           0xb0, 0x1c, 0xe3, 0x5d, 0x70, 0xc1, 0xee, 0xa0};
  const uint8_t* iv = qv_key_bytes(testKeys().iv);
  uint8_t frame[64];
  ASSERT_EQ(qv_enc_frame_build(key, iv, reinterpret_cast<const uint8_t*>("0123456789"), 10, frame, sizeof frame), 16u);
  EXPECT_EQ(hex(frame, 16), "c10d54439eebe38b1153735cd3c7565e");
  const uint8_t* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(qv_enc_frame_open(key, iv, frame, 16, &data, &len), QV_ENC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "0123456789");

  uint8_t small[8];
  // Ten bytes need a 16-byte frame; a buffer too small is answered with 0 as the size.
  EXPECT_EQ(qv_enc_frame_build(key, iv, data, 10, small, sizeof small), 0u) << "does not fit";
}

TEST(QvCipher, EncipheredFrameRejectsForgeries) {
  const uint8_t key[16] = {1, 2, 3};
  const uint8_t other[16] = {9};
  const uint8_t* iv = qv_key_bytes(testKeys().iv);
  std::vector<uint8_t> data(40, 0x5a);
  uint8_t frame[64];
  size_t n = qv_enc_frame_build(key, iv, data.data(), data.size(), frame, sizeof frame);
  // 40 + 5 = 45 bytes, which round up to three blocks.
  ASSERT_EQ(n, 48u);

  uint8_t copy[64];
  // The wrong key is tried on a copy, so the size checks below still get the frame as it was
  // built.
  std::memcpy(copy, frame, n);
  EXPECT_EQ(qv_enc_frame_open(other, iv, copy, n, nullptr, nullptr), QV_ENC_BAD_CODE);
  EXPECT_EQ(qv_enc_frame_open(key, iv, frame, 47, nullptr, nullptr), QV_ENC_BAD_SIZE);
  // Zero is a multiple of 16, so an empty frame has to be refused separately from a broken block
  // size.
  EXPECT_EQ(qv_enc_frame_open(key, iv, frame, 0, nullptr, nullptr), QV_ENC_BAD_SIZE);

  // A length that claims more than was deciphered.
  uint8_t forged[16] = {250, 0, 0, 0, 12};  // the data code, then a length of 12
  // Enciphered with the right key, so the code is accepted and the length alone is at fault: after
  // the five header bytes, 16 leaves 11, fewer than the 12 claimed.
  ASSERT_TRUE(qv_aes128_cbc_encrypt(key, iv, forged, 16));
  EXPECT_EQ(qv_enc_frame_open(key, iv, forged, 16, nullptr, nullptr), QV_ENC_BAD_LENGTH);
}

// The result is the number of bytes written, with both letter cases accepted. Odd length, a
// foreign character and empty text all give -1, so a caller never sees 0 for empty input.
TEST(QvCipher, HexDecodeRules) {
  uint8_t out[4];
  EXPECT_EQ(qv_hex_decode("0aFf", 4, out), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(qv_hex_decode("abc", 3, out), -1);
  EXPECT_EQ(qv_hex_decode("zz", 2, out), -1);
  EXPECT_EQ(qv_hex_decode("", 0, out), -1);
}
