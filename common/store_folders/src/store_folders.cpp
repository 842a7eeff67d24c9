/*
 * Finds the per-user settings and data folders: a set Windows-style variable wins, then an
 * absolute XDG one, then a fixed folder under the home directory. The environment is read afresh
 * on each call, and the folder is neither created nor checked for existence. An empty result means
 * that no home directory was found either.
 */
#include "store_folders/store_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace store_folders {
namespace {

std::string _environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// "a//b/./c/" becomes "a/b/c"; the root stays "/".
std::string _clean(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string _home() {
  const std::string home = _environment("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also yields 0, with `found` left null. `pw_dir` points into `buffer`,
  // so it is copied into the returned string.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string _root(const char* windowsName, const char* xdgName, const char* underHome) {
  if (const std::string set = _environment(windowsName); !set.empty()) return _clean(set);
  // The XDG rules ignore relative paths.
  if (const std::string xdg = _environment(xdgName); !xdg.empty() && xdg.front() == '/') return _clean(xdg);
  const std::string home = _home();
  return home.empty() ? std::string() : _clean(home + "/" + underHome);
}

}  // namespace

std::string appData() { return _root("APPDATA", "XDG_CONFIG_HOME", ".config"); }

std::string localAppData() { return _root("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

}  // namespace store_folders
