/*
 * Loads the deployment settings and publishes them as a read-only record that threads can read
 * without a lock. Text is parsed into a fresh ConfigStore, which becomes visible through one
 * atomic pointer swap only after the whole text has proved valid. The first p2p_config_get loads
 * the file or falls back to defaults; the load functions replace the record later. Replaced stores
 * are retired, not freed, so pointers handed out earlier stay usable.
 */
#include "p2p/p2p_config.h"

#include "sock/units_log.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char *const kConfigEnv = "TWK_P2P_UNITS_CONFIG";
const char *const kConfigFileName = "p2p_units.conf";

// One loaded settings object with the storage its C view points into. Replaced objects are kept:
// callers may still hold pointers into them.
struct ConfigStore {
  // Points into the members below and into itself by address, so a store must stay where it was
  // allocated and must not be copied or changed once installed.
  p2p_config view{};
  std::vector<std::string> initStrings;
  std::vector<p2p_init_row> rows;
  std::string defaultInit;
};

// Serialises the first load and every install, and guards g_retired. Readers that find g_current
// set do not take it.
std::mutex g_mutex;
std::atomic<const ConfigStore *> g_current{nullptr};
std::vector<const ConfigStore *> g_retired;

// Strips carriage returns too, so files with CRLF line ends parse like those with LF.
std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool copyText(char *dst, size_t size, std::string_view text) {
  // Text that does not fit with its terminator is refused, not cut: a 64-byte field takes at most
  // 63 characters.
  if (text.size() >= size) return false;
  std::snprintf(dst, size, "%.*s", (int)text.size(), text.data());
  return true;
}

bool validPrefix(std::string_view prefix) {
  // Seven characters plus the terminator fill the 8-byte prefix fields, so a prefix that passes
  // here fits when copied.
  return !prefix.empty() && prefix.size() <= 7 && prefix.find_first_of(" ,=") == std::string_view::npos;
}

bool readPrefixSet(std::string_view value, p2p_prefix_set &set) {
  // The list replaces the default set instead of adding to it, and an empty value leaves the set
  // empty. "A, B" gives two entries and "A,B," does too, but "A,,B" fails on its empty item, and a
  // ninth prefix fails as well.
  set.count = 0;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (!validPrefix(item) || set.count == P2P_PREFIX_SET_MAX) return false;
    copyText(set.prefix[set.count++], sizeof set.prefix[0], item);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return true;
}

bool readAddress(std::string_view value, p2p_config &c) {
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string port(value.substr(colon + 1));
  char *end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 1 || number > 65535) return false;
  c.direct_port = (uint16_t)number;
  return copyText(c.direct_host, sizeof c.direct_host, value.substr(0, colon));
}

// Every parse starts from these values, so keys absent from a new text return to the defaults and
// do not keep their earlier settings.
ConfigStore *defaults() {
  auto *store = new ConfigStore();
  p2p_config &c = store->view;
  c.default_init_string = store->defaultInit.c_str();
  c.engine_prefixes.count = 1;
  copyText(c.engine_prefixes.prefix[0], sizeof c.engine_prefixes.prefix[0], "TEST");
  copyText(c.direct_prefix, sizeof c.direct_prefix, "DSKT");
  copyText(c.direct_host, sizeof c.direct_host, "10.10.10.1");
  c.direct_port = 15203;
  copyText(c.fallback_user, sizeof c.fallback_user, "admin");
  return store;
}

// "key = value" lines; "#" starts a comment line. "init_string = PREFIX TEXT" may repeat: rows
// are looked up in file order.
ConfigStore *parse(std::string_view text) {
  ConfigStore *store = defaults();
  p2p_config &c = store->view;
  bool ok = true;
  while (ok && !text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" separates key from value, so an init string may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      ok = false;
      break;
    }
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "init_string") {
      // The prefix ends at the first space: "ABC some text" gives the prefix "ABC" and the string
      // "some text". A prefix with no text after it makes the whole settings text invalid.
      size_t blank = value.find(' ');
      std::string_view prefix = value.substr(0, blank);
      std::string_view init = blank == std::string_view::npos ? std::string_view{} : trim(value.substr(blank));
      ok = validPrefix(prefix) && !init.empty();
      if (ok) {
        p2p_init_row row{};
        copyText(row.prefix, sizeof row.prefix, prefix);
        // Rows and strings are appended together, so index i in one belongs to index i in the
        // other.
        store->rows.push_back(row);
        store->initStrings.emplace_back(init);
      }
    } else if (key == "default_init_string") {
      store->defaultInit = std::string(value);
    } else if (key == "v2_prefixes") {
      ok = readPrefixSet(value, c.v2_prefixes);
    } else if (key == "engine_prefixes") {
      ok = readPrefixSet(value, c.engine_prefixes);
    } else if (key == "lan_scan_prefixes") {
      ok = readPrefixSet(value, c.lan_scan_prefixes);
    } else if (key == "direct_prefix") {
      ok = value.empty() || validPrefix(value);
      ok = ok && copyText(c.direct_prefix, sizeof c.direct_prefix, value);
    } else if (key == "direct_address") {
      ok = readAddress(value, c);
    } else if (key == "fallback_user") {
      ok = copyText(c.fallback_user, sizeof c.fallback_user, value);
    } else if (key == "fallback_password") {
      ok = copyText(c.fallback_password, sizeof c.fallback_password, value);
    } else {
      // One unknown key rejects the whole text, so a misspelt name cannot pass unnoticed.
      ok = false;
    }
  }
  if (!ok) {
    delete store;
    return nullptr;
  }
  // Pointers are taken only now because growing the vectors, or assigning defaultInit, can move
  // the characters they would point to.
  for (size_t i = 0; i < store->rows.size(); ++i) store->rows[i].init_string = store->initStrings[i].c_str();
  c.init_count = store->rows.size();
  c.init_rows = store->rows.data();
  c.default_init_string = store->defaultInit.c_str();
  return store;
}

bool readFile(const std::string &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

std::string configPath() {
  // A non-empty environment value wins. Otherwise the file is sought in the directory of the
  // module that dladdr reports for p2p_config_get, and last by its bare name in the working
  // directory.
  if (const char *env = std::getenv(kConfigEnv); env != nullptr && env[0] != '\0') return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&p2p_config_get), &info) != 0 && info.dli_fname != nullptr) {
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    if (slash != std::string::npos) return lib.substr(0, slash + 1) + kConfigFileName;
  }
  return kConfigFileName;
}

// The caller must hold g_mutex, since g_retired has no lock of its own.
void install(const ConfigStore *store) {
  const ConfigStore *old = g_current.exchange(store);
  if (old != nullptr) g_retired.push_back(old);
}

}  // namespace

const p2p_config *p2p_config_get(void) {
  const ConfigStore *store = g_current.load(std::memory_order_acquire);
  if (store != nullptr) return &store->view;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Checked again under the lock, because another thread may have installed a store while this one
  // waited.
  if (g_current.load() == nullptr) {
    std::string text;
    const ConfigStore *loaded = readFile(configPath(), text) ? parse(text) : nullptr;
    // A missing or empty file leaves text empty and falls back silently; only a file with content
    // that fails to parse is logged.
    if (loaded == nullptr && !text.empty())
      UNITS_LOG(ZR_LOG_LEVEL_ERROR, "P2P", "p2p_config", "settings file %s is not valid; defaults used",
                configPath().c_str());
    install(loaded != nullptr ? loaded : defaults());
  }
  return &g_current.load()->view;
}

int p2p_config_load_text(const char *text) {
  if (text == nullptr) return -2;
  // Parsing happens before the lock and before any swap, so an invalid text leaves the current
  // settings untouched.
  const ConfigStore *store = parse(text);
  if (store == nullptr) return -2;
  std::lock_guard<std::mutex> lock(g_mutex);
  install(store);
  return 0;
}

int p2p_config_load_file(const char *path) {
  std::string text;
  if (path == nullptr || !readFile(path, text)) return -1;
  return p2p_config_load_text(text.c_str());
}
