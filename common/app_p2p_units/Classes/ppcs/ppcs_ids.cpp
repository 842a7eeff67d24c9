/*
 * Reduces an outside id to twelve characters, four upper-case letters and eight digits with
 * leading zeros, and has qv_did_code work out the check code over just those. Spellings that
 * differ only in case, dashes, leading zeros or trailing letters therefore give one engine id.
 */
#include "ppcs/ppcs_ids.h"

#include "p2p/qv_p2p/qv_cipher.h"

#include <cstdio>
#include <cstring>

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

int ppcs_engine_id(const qv_key_material &km, uint32_t appNumber, const char *id, char out[PPCS_ENGINE_ID_SIZE]) {
  if (id == nullptr || strnlen(id, 64) >= 64) return -4;
  char first12[12];
  const char *p = id;
  for (int i = 0; i < 4; ++i, ++p) {
    if (!isLetter(*p)) return -4;
    first12[i] = upper(*p);
  }
  // A longer prefix would be cut to the same four letters as another family's.
  if (isLetter(*p)) return -4;
  while (*p == '-') ++p;
  const char *digits = p;
  while (isDigit(*p)) ++p;
  size_t count = size_t(p - digits);
  if (count < 1 || count > 8) return -4;
  for (const char *rest = p; *rest != '\0'; ++rest) {
    if (!isLetter(*rest) && *rest != '-') return -4;
  }
  // For 1234567 count is 7: one '0' goes to index 4 and the digits fill 5 to 11. first12 has no
  // NUL, hence the bounded %.4s and %.8s below.
  std::memset(first12 + 4, '0', 8 - count);
  std::memcpy(first12 + 4 + (8 - count), digits, count);
  char code[5];
  qv_did_code(km, appNumber, first12, code);
  std::snprintf(out, PPCS_ENGINE_ID_SIZE, "%.4s-%.8s-%.5s", first12, first12 + 4, code);
  return 0;
}
