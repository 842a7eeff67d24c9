// A recording file (".zr") whose length the front measures from its video frame times: records,
// garbage between them, lengths beyond the end. Whatever the bytes, the reading ends, and a length
// it finds is at least one second.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "record_file_duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/record_duration_fuzz." + std::to_string(getpid()) + ".zr";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (written) {
    const std::optional<int> seconds = deck_player::UpdateRecordFileDuration(path);
    if (seconds && *seconds < 1) std::abort();
  }
  std::remove(path.c_str());
  return 0;
}
