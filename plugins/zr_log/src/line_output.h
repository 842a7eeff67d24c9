#pragma once
// One place that writes the library's text: standard output, or the host's writer when one is set
// (zr_print_set_writer).

namespace zr_log {

// `text` is one or more whole lines, each ending with a newline.
void writeText(const char* text);

}  // namespace zr_log
