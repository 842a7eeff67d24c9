#pragma once
// Where a log call was made: std::source_location where the compiler and the standard library
// both provide it. Clang 14 (the fuzz builds) lacks the builtin that libstdc++'s needs; there a
// stand-in made of the compiler's own __builtin_FILE, __builtin_LINE and __builtin_FUNCTION.
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
using LogWhere = std::source_location;
#else
struct LogWhere {
  static constexpr LogWhere current(const char *inFile = __builtin_FILE(), unsigned atLine = __builtin_LINE(),
                                    const char *inFunction = __builtin_FUNCTION()) noexcept {
    return LogWhere{inFile, atLine, inFunction};
  }
  constexpr const char *file_name() const noexcept { return file; }
  constexpr unsigned line() const noexcept { return at; }
  constexpr const char *function_name() const noexcept { return function; }

  const char *file = "";
  unsigned at = 0;
  const char *function = "";
};
#endif
