/*
 * Turns configured secrets into key material and uses it to read and write init strings, device-id
 * check codes and enciphered frames. The configuration yields a qv_key_material first; parsing an
 * init string with it gives the message key, from which the session key is derived together with a
 * token. The building and checking sides of each format share their helpers, so a change to one
 * layout has to be made on both sides. CBC calls work in place and start afresh from the IV given,
 * with no chaining between calls.
 */
#include "p2p/qv_p2p/qv_cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_config.h"
#include "p2p/qv_p2p/qv_p2p.h"

namespace {

// Shared by both directions; encrypt is 1 to encipher and 0 to decipher. An empty buffer succeeds
// without using the library. After a failure the buffer may already be partly changed.
bool aesCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len, int encrypt) {
  if (len % QV_AES_BLOCK != 0) return false;
  if (len == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int outLen = 0;
  int finalLen = 0;
  // Padding is switched off so that the output is exactly as long as the input. With the library's
  // default, enciphering would write an extra block past the buffer's end and deciphering would
  // expect padding bytes that these formats do not have.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, buf, &outLen, buf, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, buf + outLen, &finalLen) == 1 && static_cast<size_t>(outLen + finalLen) == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

bool qv_aes128_cbc_encrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len) {
  return aesCbc(key, iv, buf, len, 1);
}

bool qv_aes128_cbc_decrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len) {
  return aesCbc(key, iv, buf, len, 0);
}

// One CBC block is exactly "XOR with the IV, then encipher".
void qv_block_seal(const uint8_t key[16], const uint8_t iv[16], uint8_t block[16]) { aesCbc(key, iv, block, 16, 1); }

void qv_block_unseal(const uint8_t key[16], const uint8_t iv[16], uint8_t block[16]) { aesCbc(key, iv, block, 16, 0); }

qv_md5::qv_md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

// libcrypto accepts a null context here, so a failed allocation in the constructor needs no
// special case.
qv_md5::~qv_md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

qv_md5& qv_md5::update(const void* data, size_t len) {
  if (ctx_ && len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
  return *this;
}

// Ends the digest: the object takes no further data afterwards, so each digest needs a new qv_md5.
void qv_md5::final(uint8_t out[16]) {
  unsigned int n = 0;
  std::memset(out, 0, 16);
  if (ctx_) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
}

void qv_md5::final_hex(char out[33]) {
  uint8_t digest[16];
  final(digest);
  qv_hex_upper(digest, 16, out);
}

// out must hold 2n + 1 characters; the byte 0xAF becomes "AF".
void qv_hex_upper(const uint8_t* in, size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
  out[2 * n] = '\0';
}

// Checks every character before it writes, so out stays untouched on bad input. "4a" gives 4 << 4
// | 10 = 74, one byte. An empty text is invalid, not a zero-length success.
int qv_hex_decode(const char* text, size_t len, uint8_t* out) {
  if (len == 0 || len % 2 != 0) return QV_HEX_INVALID;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < len; ++i)
    if (nibble(text[i]) < 0) return QV_HEX_INVALID;
  for (size_t i = 0; i < len / 2; ++i)
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return static_cast<int>(len / 2);
}

// ---- key material ----------------------------------------------------------------------------

const uint8_t* qv_key_bytes(const char (&k)[16]) { return reinterpret_cast<const uint8_t*>(k); }

namespace {

// Hashes the decoded bytes of the five pieces as one run, so only their order counts, not where
// they are split: "0102","03" hashes like "01","0203". The extra byte in the buffer keeps its
// pointer valid for an empty piece, which the decoder then refuses.
bool digestPieces(const std::array<std::string, 5>& pieces, char hex[33]) {
  qv_md5 md5;
  for (const std::string& p : pieces) {
    std::vector<uint8_t> bytes(p.size() / 2 + 1);
    int n = qv_hex_decode(p.data(), p.size(), bytes.data());
    if (n < 0) return false;
    md5.update(bytes.data(), static_cast<size_t>(n));
  }
  md5.final_hex(hex);
  return true;
}

}  // namespace

// Checks all sizes before the first copy, so out is unchanged on failure. The sizes must match the
// fixed arrays, as the copies below use constant lengths.
bool qv_key_material_build(const qv::EngineConfig& cfg, qv_key_material& out) {
  char first[33];
  char second[33];
  if (!digestPieces(cfg.k0Pieces, first) || !digestPieces(cfg.ivPieces, second)) return false;
  if (cfg.initPrefix.size() != 4 || cfg.initTag.size() != 3 || cfg.checkText.size() != 5 ||
      cfg.letterTable.size() != 19)
    return false;
  // The keys are the digest's hexadecimal characters themselves, not the bytes they stand for. The
  // second digest is cut into three: characters 0-15 are the IV, 16-23 the salt and 24-31 the
  // marker. None of these fields ends in a NUL, so they need an explicit length.
  std::memcpy(out.k0, first, 16);
  std::memcpy(out.iv, second, 16);
  std::memcpy(out.salt, second + 16, 8);
  std::memcpy(out.marker, second + 24, 8);
  std::memcpy(out.init_prefix, cfg.initPrefix.data(), 4);
  std::memcpy(out.init_tag, cfg.initTag.data(), 3);
  std::memcpy(out.check_text, cfg.checkText.data(), 5);
  std::memcpy(out.letters, cfg.letterTable.data(), 19);
  return true;
}

// The field always counts as 8 bytes: "1234" is followed by four NULs, and "4294967295" is cut to
// "42949672". A key part of one character is left out, as if there were none, and only the first
// 16 characters of a longer one count.
void qv_message_key_derive(std::string_view app_field, const char salt[8], std::string_view key_part, uint8_t out[16]) {
  char app8[8] = {};
  std::memcpy(app8, app_field.data(), std::min<size_t>(8, app_field.size()));
  qv_md5 md5;
  md5.update(app8, 8).update(salt, 8);
  if (key_part.size() > 1) md5.update(key_part.substr(0, 16));
  md5.final(out);
}

void qv_session_key_derive(uint32_t token, const uint8_t k1[16], const char marker[8], uint8_t out[16]) {
  // Room for the ten digits of 4294967295 and a NUL; the NUL is not hashed.
  char text[12];
  int n = std::snprintf(text, sizeof text, "%u", token);
  qv_md5 md5;
  md5.update(text, static_cast<size_t>(n)).update(k1, 16).update(marker, 8);
  md5.final(out);
}

// ---- init strings ----------------------------------------------------------------------------

namespace {

// Hashes tag, app number, hosts, ips and prefixes joined by commas, then the check text with no
// comma before it. The result is characters 8 to 16 of the hexadecimal digest, nine in all, plus a
// NUL. The number is printed anew, so leading zeros in a parsed field do not affect the check.
void checkValue(const qv_key_material& km, uint32_t app, std::string_view hosts, std::string_view ips,
                std::string_view prefixes, char out[10]) {
  std::string text(km.init_tag, 3);
  text += ',' + std::to_string(app) + ',';
  text.append(hosts).append(",").append(ips).append(",").append(prefixes);
  text.append(km.check_text, 5);
  char hex[33];
  qv_md5().update(text).final_hex(hex);
  std::memcpy(out, hex + 8, 9);
  out[9] = '\0';
}

}  // namespace

// Strips the prefix, splits off the key part at the first colon, deciphers the rest and cuts it
// into fields. The pointers in out lead into out.text, so a plain copy of the struct still points
// into the original. After QV_INITSTR_BAD out may be partly filled and must not be used.
int qv_initstr_parse(const qv_key_material& km, std::string_view text, qv_initstr& out) {
  std::memset(&out, 0, sizeof out);
  if (text.size() < 4 || text.size() > QV_INITSTR_MAX || std::memcmp(text.data(), km.init_prefix, 4) != 0)
    return QV_INITSTR_BAD;
  std::string_view body = text.substr(4);
  size_t colon = body.find(':');
  std::string_view hexPart = body.substr(0, colon);
  std::string_view keyPart = colon == std::string_view::npos ? std::string_view() : body.substr(colon + 1);
  if (keyPart.size() > 16) keyPart = keyPart.substr(0, 16);
  if (hexPart.empty() || hexPart.size() % 16 != 0) return QV_INITSTR_BAD;

  // Decoded bytes, zero-filled up to whole blocks, plus a NUL that ends the last field.
  uint8_t plain[QV_INITSTR_MAX / 2 + QV_AES_BLOCK + 1] = {};
  int n = qv_hex_decode(hexPart.data(), hexPart.size(), plain);
  if (n < 0) return QV_INITSTR_BAD;
  // The length test above allows half blocks, so round up: 48 characters give 24 bytes, deciphered
  // as 32 with 8 zero bytes at the end.
  size_t blocks = (static_cast<size_t>(n) + QV_AES_BLOCK - 1) / QV_AES_BLOCK * QV_AES_BLOCK;
  if (!qv_aes128_cbc_decrypt(qv_key_bytes(km.k0), qv_key_bytes(km.iv), plain, blocks)) return QV_INITSTR_BAD;
  // The text ends at the first NUL, which drops the zero fill, or at the end of the blocks if
  // there is none.
  size_t textLen = strnlen(reinterpret_cast<const char*>(plain), blocks);
  if (textLen >= sizeof out.text) return QV_INITSTR_BAD;
  std::memcpy(out.text, plain, textLen);
  out.text[textLen] = '\0';

  // Split into at most seven fields; the last one keeps any further commas (and then fails).
  const char* field[7] = {};
  int count = 0;
  char* p = out.text;
  while (count < 7) {
    field[count++] = p;
    if (count == 7) break;
    char* comma = std::strchr(p, ',');
    if (!comma) break;
    *comma = '\0';
    p = comma + 1;
  }
  // Fields 0 to 5 are required; only the check value may be absent.
  if (count < 6) return QV_INITSTR_BAD;
  if (std::strlen(field[0]) != 8 || std::memcmp(field[0], km.marker, 8) != 0) return QV_INITSTR_BAD;
  if (std::strlen(field[1]) != 3 || std::memcmp(field[1], km.init_tag, 3) != 0) return QV_INITSTR_BAD;
  out.app_number = static_cast<uint32_t>(std::strtoul(field[2], nullptr, 10));
  // Takes the field's text, not the parsed number, so "007" and "7" give different message keys.
  qv_message_key_derive(field[2], km.salt, keyPart, out.k1);
  out.hosts = field[3];
  out.ips = field[4];
  out.prefixes = field[5];
  out.check = count == 7 ? field[6] : nullptr;
  if (out.check) {
    char expected[10];
    checkValue(km, out.app_number, out.hosts, out.ips, out.prefixes, expected);
    if (std::strcmp(expected, out.check) != 0) return QV_INITSTR_BAD;
  }
  return QV_INITSTR_OK;
}

std::string qv_initstr_make(const qv_key_material& km, uint32_t app_number, std::string_view hosts,
                            std::string_view ips, std::string_view prefixes, std::string_view key_part,
                            bool with_check) {
  std::string text(km.marker, 8);
  text += ',';
  text.append(km.init_tag, 3);
  text += ',' + std::to_string(app_number) + ',';
  text.append(hosts).append(",").append(ips).append(",").append(prefixes);
  if (with_check) {
    char check[10];
    checkValue(km, app_number, hosts, ips, prefixes, check);
    text += ',';
    text += check;
  }
  // Adds 1 to 16 zero bytes, so the parser finds a NUL at the end: 31 characters take 32 bytes,
  // but 32 take 48.
  std::vector<uint8_t> buf((text.size() / QV_AES_BLOCK + 1) * QV_AES_BLOCK, 0);
  std::memcpy(buf.data(), text.data(), text.size());
  qv_aes128_cbc_encrypt(qv_key_bytes(km.k0), qv_key_bytes(km.iv), buf.data(), buf.size());
  // One character longer than the digits because qv_hex_upper writes a NUL, which pop_back then
  // removes.
  std::string hex(buf.size() * 2 + 1, '\0');
  qv_hex_upper(buf.data(), buf.size(), hex.data());
  hex.pop_back();
  std::string out(km.init_prefix, 4);
  out += hex;
  if (!key_part.empty()) {
    out += ':';
    out.append(key_part.substr(0, 16));
  }
  return out;
}

// ---- device ids ------------------------------------------------------------------------------

void qv_did_code(const qv_key_material& km, uint32_t app_number, const char first12[12], char code[5]) {
  char app8[8] = {};
  char digits[12];
  int n = std::snprintf(digits, sizeof digits, "%u", app_number);
  std::memcpy(app8, digits, std::min(8, n));
  char hex[33];
  qv_md5().update(first12, 12).update(km.salt, 8).update(app8, 8).final_hex(hex);
  int pos = 0;
  for (int i = 0; i < 5; ++i)
    if (hex[i] >= 'A' && hex[i] <= 'F') code[pos++] = hex[i];
  int prev = -1;
  for (int i = 0; i < 5; ++i) {
    if (hex[i] < '0' || hex[i] > '9') continue;
    int d = hex[i] - '0';
    code[pos++] = km.letters[prev < 0 ? d : prev + d];
    prev = d;
  }
}

// The 17 characters left without dashes are a 4-character prefix, 8 digits and the 5-character
// code. Dashes may stand anywhere, but case matters. out may be null when only the verdict is
// wanted, and is written only on success.
int qv_did_check(const qv_key_material& km, uint32_t app_number, const char* did, qv_did* out) {
  if (!did) return QV_ERR_DEVICE_ID;
  qv_did copy{};
  size_t len = 0;
  // Copy without dashes; the caller's text stays as it was given.
  for (const char* p = did; *p; ++p) {
    if (*p == '-') continue;
    // Tested before the write, so the last element of compact keeps the NUL from its
    // initialisation.
    if (len >= 17) return QV_ERR_DEVICE_ID;
    copy.compact[len++] = *p;
  }
  if (len != 17) return QV_ERR_DEVICE_ID;
  for (int i = 4; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(copy.compact[i]))) return QV_ERR_DEVICE_ID;
  char code[5];
  qv_did_code(km, app_number, copy.compact, code);
  if (std::memcmp(code, copy.compact + 12, 5) != 0) return QV_ERR_DEVICE_ID;
  std::memcpy(copy.prefix, copy.compact, 4);
  char number[9] = {};
  std::memcpy(number, copy.compact + 4, 8);
  copy.number = static_cast<uint32_t>(std::strtoul(number, nullptr, 10));
  if (out) *out = copy;
  return 0;
}

// ---- enciphered frame ------------------------------------------------------------------------

size_t qv_enc_frame_size(size_t data_len) { return QV_AES_BLOCK * ((data_len + 5) / QV_AES_BLOCK + 1); }

size_t qv_enc_frame_build(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, size_t data_len,
                          uint8_t* out, size_t cap) {
  size_t total = qv_enc_frame_size(data_len);
  if (total > cap || data_len > 0xFFFFFFFFu) return 0;
  // Clears the header, data and fill area before copying, so data must not overlap out.
  std::memset(out, 0, total);
  out[0] = QV_DATA_CODE;
  out[1] = uint8_t(data_len >> 24);
  out[2] = uint8_t(data_len >> 16);
  out[3] = uint8_t(data_len >> 8);
  out[4] = uint8_t(data_len);
  if (data_len) std::memcpy(out + 5, data, data_len);
  if (!qv_aes128_cbc_encrypt(key, iv, out, total)) return 0;
  return total;
}

// Deciphers before it checks, so after QV_ENC_BAD_CODE or QV_ENC_BAD_LENGTH the buffer no longer
// holds the received bytes and cannot be tried with another key. On success *data points into buf
// and lives only as long as buf does.
int qv_enc_frame_open(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len, const uint8_t** data,
                      size_t* data_len) {
  if (len == 0 || len % QV_AES_BLOCK != 0) return QV_ENC_BAD_SIZE;
  if (!qv_aes128_cbc_decrypt(key, iv, buf, len)) return QV_ENC_BAD_SIZE;
  if (buf[0] != QV_DATA_CODE) return QV_ENC_BAD_CODE;
  uint32_t n = uint32_t(buf[1]) << 24 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 8 | buf[4];
  // len is at least one block here, so len - 5 cannot wrap; for a 16-byte frame the largest
  // accepted length is 11.
  if (n > len - 5) return QV_ENC_BAD_LENGTH;
  if (data) *data = buf + 5;
  if (data_len) *data_len = n;
  return QV_ENC_OK;
}
