#pragma once
// Cipher use of the own P2P engine: AES-128 (one-block and CBC, no padding) and MD5 from OpenSSL's
// libcrypto, the engine's key material, init strings, device-id check codes and the enciphered
// channel-0 frame. Pure functions: no engine state, no I/O. The channel transport and the
// simulators call these; keep the names stable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/qv_cgt/cgt_frame.h"  // QV_DATA_CODE

namespace qv {
struct EngineConfig;
}

inline constexpr size_t QV_AES_BLOCK = 16;

// ---- primitives ------------------------------------------------------------------------------
// CBC over whole 16-byte blocks in place (len must be a multiple of 16); false on a bad length
// or a library failure.
bool qv_aes128_cbc_encrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len);
bool qv_aes128_cbc_decrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len);
// One-block form: XOR with the IV, then encipher under the key (and the reverse).
void qv_block_seal(const uint8_t key[16], const uint8_t iv[16], uint8_t block[16]);
void qv_block_unseal(const uint8_t key[16], const uint8_t iv[16], uint8_t block[16]);

class qv_md5 {
 public:
  qv_md5();
  ~qv_md5();
  qv_md5(const qv_md5&) = delete;
  qv_md5& operator=(const qv_md5&) = delete;
  qv_md5& update(const void* data, size_t len);
  qv_md5& update(std::string_view text) { return update(text.data(), text.size()); }
  void final(uint8_t out[16]);
  void final_hex(char out[33]);  // 32 upper-case hexadecimal characters and a NUL

 private:
  void* ctx_;
};

// 2n upper-case hexadecimal characters and a NUL into out.
void qv_hex_upper(const uint8_t* in, size_t n, char* out);
// Two characters per byte, either case: the byte count, or QV_HEX_INVALID unless len is even,
// positive and all hexadecimal.
inline constexpr int QV_HEX_INVALID = -1;
int qv_hex_decode(const char* text, size_t len, uint8_t* out);

// ---- key material ----------------------------------------------------------------------------
struct qv_key_material {
  char k0[16];  // init-string key: 16 hexadecimal characters
  char iv[16];  // chaining value of every engine cipher operation
  char salt[8];
  char marker[8];  // field 0 of every init string
  char init_prefix[4];
  char init_tag[3];
  char check_text[5];
  char letters[19];  // device-id check code table
};

const uint8_t* qv_key_bytes(const char (&k)[16]);  // the 16 characters as a key or IV
bool qv_key_material_build(const qv::EngineConfig& cfg, qv_key_material& out);

// K1 = MD5(first 8 bytes of the app-number field, NUL-padded; salt; key part when longer than 1).
void qv_message_key_derive(std::string_view app_field, const char salt[8], std::string_view key_part, uint8_t out[16]);
// Session key = MD5(token as decimal text, K1, marker).
void qv_session_key_derive(uint32_t token, const uint8_t k1[16], const char marker[8], uint8_t out[16]);

// ---- init strings ----------------------------------------------------------------------------
inline constexpr size_t QV_INITSTR_MAX = 2048;  // longer texts are refused

enum : int { QV_INITSTR_OK = 0, QV_INITSTR_BAD = -101 };

struct qv_initstr {
  char text[QV_INITSTR_MAX / 2 + 1];  // the deciphered fields, NUL-separated
  const char* hosts;                  // field 3, '+'-separated host names
  const char* ips;                    // field 4, '-'-separated IPv4 addresses
  const char* prefixes;               // field 5, "all..." or the allowed 4-character prefixes
  const char* check;                  // field 6 or null
  uint32_t app_number;
  uint8_t k1[16];  // message key derived from this string
};

// Deciphers and checks an init string: 0 or -101. Never logs, never keeps the text.
int qv_initstr_parse(const qv_key_material& km, std::string_view text, qv_initstr& out);
// Builds an init string in the engine form (used by the generator and the simulators).
std::string qv_initstr_make(const qv_key_material& km, uint32_t app_number, std::string_view hosts,
                            std::string_view ips, std::string_view prefixes, std::string_view key_part,
                            bool with_check);

// ---- device ids ------------------------------------------------------------------------------
struct qv_did {
  char compact[18];  // dash-free id, NUL-terminated
  char prefix[4];
  uint32_t number;  // the eight digits after the prefix
};

// Works on a copy of the caller's text: 0 with out filled, or -4 (short id or wrong check code).
int qv_did_check(const qv_key_material& km, uint32_t app_number, const char* did, qv_did* out);
// Check code of "PREFIX" + 8 digits (12 characters): 5 characters into code.
void qv_did_code(const qv_key_material& km, uint32_t app_number, const char first12[12], char code[5]);

// ---- enciphered channel-0 frame --------------------------------------------------------------
// [250 (the data code)][data length, 4 bytes BE][data][1..16 zero bytes], enciphered under the
// session key.
size_t qv_enc_frame_size(size_t data_len);
// Writes the enciphered frame into out (cap bytes); returns its size or 0 when it does not fit.
size_t qv_enc_frame_build(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, size_t data_len,
                          uint8_t* out, size_t cap);
enum : int { QV_ENC_OK = 0, QV_ENC_BAD_SIZE = -1, QV_ENC_BAD_CODE = -2, QV_ENC_BAD_LENGTH = -3 };
// Deciphers buf in place and locates the data; the length must fit what was deciphered.
int qv_enc_frame_open(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len, const uint8_t** data,
                      size_t* data_len);
