#pragma once
// The one constant of the channel frame format that the session's cipher shares.
#include <cstdint>

// Code byte at the head of an enciphered frame's plain text.
inline constexpr uint8_t QV_DATA_CODE = 250;
