#pragma once
// What "getPlatformVersion" answers: the system has no Windows version to report, so the kernel's
// name and release stand in ("Linux 6.1.0-...").
#include <sys/utsname.h>

#include <string>

namespace plugin_common {

inline std::string PlatformVersion() {
  std::string version = "Linux ";
  struct utsname names;
  if (uname(&names) == 0) version += names.release;
  return version;
}

}  // namespace plugin_common
