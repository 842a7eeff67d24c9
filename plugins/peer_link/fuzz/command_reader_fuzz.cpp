// Fuzz target of the command-channel framing: the first byte picks the frame kind (V1 or V3) and
// the read sizes; the rest arrives as the camera's stream, cut into reads of those sizes.
#include <algorithm>
#include <cstring>

#include "command_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using peer_link::CommandReader;
  if (size < 1) return 0;
  CommandReader reader(1, (data[0] & 1) ? CommandReader::Kind::v3 : CommandReader::Kind::v1);
  const uint32_t step = 1 + (data[0] >> 1);  // at most this many bytes per read
  size_t at = 1;
  while (at < size) {
    CommandReader::Target t = reader.target();
    if (t.tooLong) break;  // the read loop ends the link here
    const uint32_t n = uint32_t(std::min<size_t>({t.wanted, step, size - at}));
    if (t.wanted > 0 && n == 0) break;
    if (n > 0) std::memcpy(t.data, data + at, n);
    at += n;
    if (reader.advance(n) == CommandReader::Progress::frame) {
      reader.command();
      reader.takeFrame();
    }
  }
  return 0;
}
