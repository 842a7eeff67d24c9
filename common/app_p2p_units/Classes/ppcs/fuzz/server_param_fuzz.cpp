// Fuzz target of a connect's server parameter: an init text or the LAN-scan JSON form.
#include <string>

#include "ppcs/ppcs_param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at a first NUL
  PpcsServerParam param;
  ppcs_parse_server_param(text.c_str(), param);
  return 0;
}
