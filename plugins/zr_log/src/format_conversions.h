#pragma once
// Reading printf conversion specifications, to decide whether a line template may stand in for
// a caller's format with the caller's arguments.

namespace zr_log {

// True when every conversion of `tmpl`, left to right, has the same length modifier and letter
// as the caller's conversion at the same place (the template may use fewer). A template with a
// "*" width or precision, a positional ("%1$s"), "%n", or any conversion this reader does not
// know is refused. "%%" is text.
bool templateFitsFormat(const char* tmpl, const char* format);

}  // namespace zr_log
