/*
 * Reads the engine's settings from "key = value" text, checks them, writes them back in the same
 * form and finds where the file lies. Loading reads the whole file, parses it line by line into a
 * local copy and validates that copy before the caller's object is replaced. Failures return false
 * with a sentence in the error string. A new setting has to be added to the key table, the switch
 * and the formatter, and to the validation if its form matters.
 */
#include "p2p/qv_p2p/qv_config.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

// Returns a view into the caller's text, so that text must stay alive. The cast to unsigned char
// matters, as isspace is undefined for other negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Drops empty items instead of reporting them: "a, ,b," gives "a" and "b".
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// True for an empty text, so callers that need content must check the size as well.
bool allOf(std::string_view s, int (*pred)(int)) {
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

// Accepts the same texts as qv_hex_decode, so pieces that pass here also decode later.
bool isHexText(std::string_view s) { return !s.empty() && s.size() % 2 == 0 && allOf(s, isxdigit); }

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Stops at the first broken rule and leaves error alone when all hold. The sizes 4, 3, 5 and 19
// must agree with those qv_key_material_build demands.
bool validate(const EngineConfig& c, std::string& error) {
  for (const auto* pieces : {&c.k0Pieces, &c.ivPieces})
    for (const std::string& p : *pieces)
      if (!isHexText(p)) return fail(error, "Key pieces must be five non-empty hexadecimal texts each.");
  if (c.initPrefix.size() != 4 || !allOf(c.initPrefix, isalnum))
    return fail(error, "init_prefix must be 4 letters or digits.");
  if (c.initTag.size() != 3 || !allOf(c.initTag, isalpha)) return fail(error, "init_tag must be 3 letters.");
  if (c.checkText.size() != 5 || !allOf(c.checkText, isalnum))
    return fail(error, "check_text must be 5 letters or digits.");
  // Has no lower limit: an empty init_key passes, since the setting is optional.
  if (c.initKey.size() > 16 || !allOf(c.initKey, isalnum))
    return fail(error, "init_key must be at most 16 letters or digits.");
  if (c.letterTable.size() != 19 || !allOf(c.letterTable, isupper))
    return fail(error, "letter_table must be 19 upper-case letters.");
  if (!isIpv4Text(c.broadcastAddress)) return fail(error, "broadcast_address must be an IPv4 address.");
  if (c.resolvers.size() > 10) return fail(error, "At most 10 resolvers may be given.");
  for (const std::string& r : c.resolvers)
    if (!isIpv4Text(r)) return fail(error, "Every resolver must be an IPv4 address.");
  if (!c.accessPointAddress.empty() && !isIpv4Text(c.accessPointAddress))
    return fail(error, "access_point_address must be an IPv4 address.");
  if (!c.accessPointPrefix.empty() && c.accessPointPrefix.size() != 4)
    return fail(error, "access_point_prefix must be 4 characters.");
  return true;
}

// Needs exactly as many items as the array holds and leaves it unchanged otherwise.
bool setPieces(std::array<std::string, 5>& out, std::string_view value) {
  std::vector<std::string> items = splitList(value);
  if (items.size() != out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) out[i] = items[i];
  return true;
}

// The reverse of splitList, and a template so that it takes both the fixed arrays of pieces and
// the resolver list.
std::string joinList(const auto& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

bool isIpv4Text(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  in_addr addr{};
  return inet_pton(AF_INET, copy.c_str(), &addr) == 1;
}

bool parseConfig(std::string_view text, EngineConfig& out, std::string& error) {
  EngineConfig cfg;
  // Emptied so that only an address from the text can pass validation.
  cfg.broadcastAddress.clear();
  bool seen[13] = {};
  // The position in this table is the case number in the switch and the index into seen and the
  // list of required keys, so reordering one means changing all.
  static constexpr const char* kKeys[13] = {"k0_pieces",          "iv_pieces",    "init_prefix",
                                            "init_tag",           "check_text",   "init_key",
                                            "app_number",         "letter_table", "engine_init_string",
                                            "broadcast_address",  "resolvers",    "access_point_address",
                                            "access_point_prefix"};
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest of the text is the last line; removing all of it ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    // Also removes the '\r' of files with Windows line ends.
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so a value may contain further ones. A '#' after the start of a
    // line belongs to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(error, "Line " + std::to_string(lineNo) + " has no '='.");
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    int index = -1;
    for (int i = 0; i < 13; ++i)
      if (key == kKeys[i]) index = i;
    if (index < 0)
      return fail(error, "Line " + std::to_string(lineNo) + " has an unknown key '" + std::string(key) + "'.");
    // A repeated key is no error; the later line wins.
    seen[index] = true;
    switch (index) {
      case 0:
        if (!setPieces(cfg.k0Pieces, value)) return fail(error, "k0_pieces needs five pieces.");
        break;
      case 1:
        if (!setPieces(cfg.ivPieces, value)) return fail(error, "iv_pieces needs five pieces.");
        break;
      case 2:
        cfg.initPrefix = value;
        break;
      case 3:
        cfg.initTag = value;
        break;
      case 4:
        cfg.checkText = value;
        break;
      case 5:
        cfg.initKey = value;
        break;
      case 6: {
        std::string v(value);
        char* end = nullptr;
        unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        // strtoull alone would accept a sign, hence the digit test. A number too large for it
        // comes back as the largest unsigned long long and fails the range test.
        if (v.empty() || *end != '\0' || !allOf(v, isdigit) || n == 0 || n > 0xFFFFFFFFull)
          return fail(error, "app_number must be a decimal number from 1 to 4294967295.");
        cfg.appNumber = static_cast<uint32_t>(n);
        break;
      }
      case 7:
        cfg.letterTable = value;
        break;
      case 8:
        cfg.engineInitString = value;
        break;
      case 9:
        cfg.broadcastAddress = value;
        break;
      case 10:
        cfg.resolvers = splitList(value);
        break;
      case 11:
        cfg.accessPointAddress = value;
        break;
      case 12:
        cfg.accessPointPrefix = value;
        break;
    }
  }
  // The indices left out are the optional settings: init_key, engine_init_string, resolvers and
  // both access point keys. A key with an empty value counts as seen here and is left to
  // validate().
  for (int i : {0, 1, 2, 3, 4, 6, 7, 9})
    if (!seen[i]) return fail(error, std::string("The configuration lacks '") + kKeys[i] + "'.");
  if (!validate(cfg, error)) return false;
  // Reached only when every check has passed, so a failed parse leaves the caller's configuration
  // as it was.
  out = std::move(cfg);
  return true;
}

// Puts the path in front of the parser's message, so the caller can show error as it is.
bool loadConfig(const std::string& path, EngineConfig& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "Cannot read the engine configuration '" + path + "'.");
  std::ostringstream text;
  text << in.rdbuf();
  if (!parseConfig(text.str(), out, error)) {
    error = "Engine configuration '" + path + "': " + error;
    return false;
  }
  return true;
}

// Writes all thirteen keys, with nothing after the '=' for unset optional ones, which parseConfig
// reads back as empty. The output contains the key pieces in clear, so it does not belong in a
// log.
std::string formatConfig(const EngineConfig& c) {
  std::ostringstream o;
  o << "# Deployment configuration of the own P2P engine. Holds key material: keep it private.\n"
    << "k0_pieces = " << joinList(c.k0Pieces) << '\n'
    << "iv_pieces = " << joinList(c.ivPieces) << '\n'
    << "init_prefix = " << c.initPrefix << '\n'
    << "init_tag = " << c.initTag << '\n'
    << "check_text = " << c.checkText << '\n'
    << "init_key = " << c.initKey << '\n'
    << "app_number = " << c.appNumber << '\n'
    << "letter_table = " << c.letterTable << '\n'
    << "engine_init_string = " << c.engineInitString << '\n'
    << "broadcast_address = " << c.broadcastAddress << '\n'
    << "resolvers = " << joinList(c.resolvers) << '\n'
    << "access_point_address = " << c.accessPointAddress << '\n'
    << "access_point_prefix = " << c.accessPointPrefix << '\n';
  return o.str();
}

// A non-empty environment variable wins. Otherwise the file is expected beside the binary that
// contains this function, and failing that under its bare name in the working directory.
std::string configPath() {
  if (const char* env = std::getenv(kConfigEnv); env && *env) return env;
  Dl_info info{};
  // Looking up the function's own address yields the shared library it was loaded from, not the
  // program that loaded it.
  if (dladdr(reinterpret_cast<void*>(&configPath), &info) && info.dli_fname) {
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    if (slash != std::string::npos) return lib.substr(0, slash + 1) + kConfigFileName;
  }
  return kConfigFileName;
}

}  // namespace qv
