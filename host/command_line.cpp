/*
 * Builds the application's argument list from argv, checking each argument as a whole: one bad
 * byte empties that argument, and nothing is repaired.
 */
#include "command_line.h"

#include <cstdint>

namespace host {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    uint32_t minimum = 0;
    // The lead byte gives the sequence length and the smallest code point that needs it. C0 80
    // decodes to 0, below 0x80, so it is refused as overlong.
    if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end is refused before its missing bytes are read.
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string toUtf8(std::string_view text) { return isValidUtf8(text) ? std::string(text) : std::string(); }

std::vector<std::string> commandLineAsUtf8(int argc, char** argv) {
  std::vector<std::string> arguments;
  if (!argv) return arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i] ? toUtf8(argv[i]) : std::string());
  return arguments;
}

}  // namespace host
