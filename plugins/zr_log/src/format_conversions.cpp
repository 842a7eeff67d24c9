#include "format_conversions.h"

#include <string.h>

namespace zr_log {
namespace {

// The kind of one conversion: its length modifier ("", "h", "hh", "l", "ll", "L", "j", "z",
// "t") and its letter.
struct Conversion {
  char length[3] = {0, 0, 0};
  char letter = 0;
  bool operator==(const Conversion& o) const { return letter == o.letter && strcmp(length, o.length) == 0; }
};

enum class Step { conversion, end, refused };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads from `p` to the next conversion. `strict` refuses what may not appear in a template.
Step next(const char*& p, Conversion& out, bool strict) {
  for (;;) {
    while (*p && *p != '%') ++p;
    if (!*p) return Step::end;
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    out = Conversion{};
    const char* digits = p;
    while (isDigit(*p)) ++p;
    if (*p == '$' && p != digits) return Step::refused;  // positional argument
    p = digits;
    while (*p && strchr("-+ #0'", *p)) ++p;
    if (*p == '*') {
      if (strict) return Step::refused;
      ++p;
    }
    while (isDigit(*p)) ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (strict) return Step::refused;
        ++p;
      }
      while (isDigit(*p)) ++p;
    }
    int n = 0;
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
      out.length[n++] = *p++;
      out.length[n++] = *p++;
    } else if (*p && strchr("hlLjzt", *p)) {
      out.length[n++] = *p++;
    }
    if (!*p || !strchr("diouxXeEfFgGaAcsp", *p)) return Step::refused;
    out.letter = *p++;
    return Step::conversion;
  }
}

}  // namespace

bool templateFitsFormat(const char* tmpl, const char* format) {
  if (!tmpl || !*tmpl || !format) return false;
  const char* t = tmpl;
  const char* f = format;
  for (;;) {
    Conversion wanted, given;
    Step ts = next(t, wanted, true);
    if (ts == Step::end) return true;
    if (ts == Step::refused) return false;
    if (next(f, given, false) != Step::conversion) return false;
    if (!(wanted == given)) return false;
  }
}

}  // namespace zr_log
