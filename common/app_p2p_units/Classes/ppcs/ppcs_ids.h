#pragma once
// Device ids of the outside library's families, turned into ids the own engine accepts.
#include <cstddef>
#include <cstdint>

struct qv_key_material;

// Room for "PREF-NNNNNNNN-CCCCC" and its NUL.
inline constexpr size_t PPCS_ENGINE_ID_SIZE = 20;

// "abcd-1234567-XYZ" -> "ABCD-01234567-" + the engine's check code for "ABCD01234567". The id
// must be 4 letters, optional dashes, 1 to 8 digits, then only letters and dashes (the outside
// library's own check letters, which the engine id replaces). 0, or -4 when it does not fit.
int ppcs_engine_id(const qv_key_material &km, uint32_t appNumber, const char *id, char out[PPCS_ENGINE_ID_SIZE]);
