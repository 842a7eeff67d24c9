// p2p_cfg: the generator of the own engine's deployment configuration.
//   p2p_cfg new-config FILE [--servers LIST] [--hosts NAMES] [--force]
//   p2p_cfg init-string --config FILE --servers LIST [--hosts NAMES] [--prefixes TEXT] [--no-check]
//   p2p_cfg device-id --config FILE --prefix XXXX --number NNNNNNNN
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"

namespace {

int usage() {
  std::cerr << "usage:\n"
               "  p2p_cfg new-config FILE [--servers LIST] [--hosts NAMES] [--force]\n"
               "  p2p_cfg init-string --config FILE --servers LIST [--hosts NAMES] "
               "[--prefixes TEXT] [--no-check]\n"
               "  p2p_cfg device-id --config FILE --prefix XXXX --number NNNNNNNN\n";
  return 2;
}

// Returns 1 so a command can end with "return fail(...)"; usage() returns 2, which lets a calling
// script tell a refused value or a failed step from a command line that could not be parsed.
int fail(const std::string& text) {
  std::cerr << "p2p_cfg: " << text << '\n';
  return 1;
}

// The result lies in 0..span-1, for example r = 4294967295 with span 20 gives 15. The span must
// not be 0, because of the modulo. When the random source fails the program aborts, so that no key
// is built from the initial zero.
uint32_t randomBelow(uint32_t span) {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::abort();
  return r % span;
}

// Each character is drawn on its own, so repeats are possible, also in the 19 letters of
// letterTable. The alphabet must not be empty, as its length becomes the span of randomBelow.
std::string randomText(size_t n, const char* alphabet) {
  std::string out;
  size_t len = std::strlen(alphabet);
  for (size_t i = 0; i < n; ++i) out += alphabet[randomBelow(static_cast<uint32_t>(len))];
  return out;
}

// Two digits stand for one byte, so randomHex(16) returns 32 characters.
std::string randomHex(size_t bytes) { return randomText(bytes * 2, "0123456789ABCDEF"); }

// Options after the command: "--name value" pairs and bare flags.
bool parseOptions(int argc, char** argv, int first, std::map<std::string, std::string>& opts, std::string* positional) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // The bare flags have to be matched before the general "--" branch, which would take the
    // following argument as their value.
    if (a == "--force" || a == "--no-check") {
      opts[a] = "1";
    } else if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return false;
      // The next argument is the value whatever it looks like: "--hosts --force" stores "--force"
      // under "--hosts" and sets no flag. When an option is repeated, the last value stays.
      opts[a] = argv[++i];
    } else if (positional && positional->empty()) {
      *positional = a;
    } else {
      // Reached by a second positional word, or by the first one when the command takes none and
      // positional is null.
      return false;
    }
  }
  return true;
}

// Replaces ',' by the init string's '-' separator of server addresses.
std::string serverField(std::string list) {
  for (char& c : list)
    if (c == ',') c = '-';
  return list;
}

// Common start of init-string and device-id: reads the configuration, then derives the key
// material from it. On false, error is what the command prints, and cfg and km must not be used.
bool loadKeys(const std::map<std::string, std::string>& opts, qv::EngineConfig& cfg, qv_key_material& km,
              std::string& error) {
  auto it = opts.find("--config");
  if (it == opts.end()) {
    error = "--config FILE is required.";
    return false;
  }
  if (!qv::loadConfig(it->second, cfg, error)) return false;
  if (!qv_key_material_build(cfg, km)) {
    error = "The configuration's key pieces are unusable.";
    return false;
  }
  return true;
}

// Writes the whole text to a neighbour file and renames it over the target, so a reader of path
// finds the old content or the complete new one. The ".part" file sits in the same directory
// because rename cannot cross file systems.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
  std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "Cannot write '" + part + "'.";
      return false;
    }
    // The mode is set while the file is still empty, before any key text goes in, and it stays
    // with the file through the rename.
    chmod(part.c_str(), 0600);  // the file holds key material
    out << text;
    // Buffered text reaches the system here, so that a failure such as a full disk shows in the
    // stream's state before the old file is replaced.
    out.flush();
    if (!out) {
      error = "Cannot write '" + part + "'.";
      std::remove(part.c_str());
      return false;
    }
  }
  // The block above has ended and closed the stream, so nothing is left to be written once the
  // file carries its final name.
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    error = "Cannot move '" + part + "' to '" + path + "'.";
    std::remove(part.c_str());
    return false;
  }
  return true;
}

int newConfig(const std::string& path, const std::map<std::string, std::string>& opts) {
  if (path.empty()) return usage();
  struct stat st {};
  // Without --force, anything that already exists at this path stops the command before keys are
  // drawn; replacing a configuration would replace its keys too.
  if (!opts.count("--force") && stat(path.c_str(), &st) == 0)
    return fail("'" + path + "' exists; add --force to replace it.");
  qv::EngineConfig cfg;
  for (std::string& p : cfg.k0Pieces) p = randomHex(16);
  for (std::string& p : cfg.ivPieces) p = randomHex(16);
  cfg.initPrefix = randomText(4, "GHIJKLMNOPQRSTUVWXYZ");  // never a hexadecimal digit
  cfg.initTag = randomText(3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  cfg.checkText = randomText(5, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  cfg.initKey = randomText(12, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  // The sum runs from 10000000 to 99999999, so the number has eight digits and no leading zero.
  cfg.appNumber = 10000000 + randomBelow(90000000);
  cfg.letterTable = randomText(19, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // Test and demo deployments stay on loopback.
  cfg.broadcastAddress = "127.255.255.255";
  cfg.resolvers = {"127.0.0.63"};
  cfg.accessPointAddress = "127.0.0.10";
  cfg.accessPointPrefix = "APLB";
  qv_key_material km{};
  // The key material comes from the pieces drawn above and is needed for the init string, which in
  // turn must be in cfg before formatConfig writes it out. Changing this order would store an init
  // string that does not belong to the keys.
  if (!qv_key_material_build(cfg, km)) return fail("Cannot build key material.");
  auto servers = opts.count("--servers") ? opts.at("--servers") : std::string("127.0.0.2");
  auto hosts = opts.count("--hosts") ? opts.at("--hosts") : std::string();
  cfg.engineInitString = qv_initstr_make(km, cfg.appNumber, hosts, serverField(servers), "all", cfg.initKey, true);
  std::string error;
  if (!writeAtomically(path, qv::formatConfig(cfg), error)) return fail(error);
  std::cout << path << '\n';
  return 0;
}

// Only the string itself goes to standard output and errors go to standard error, so a script can
// capture the result directly.
int initString(const std::map<std::string, std::string>& opts) {
  qv::EngineConfig cfg;
  qv_key_material km{};
  std::string error;
  if (!loadKeys(opts, cfg, km, error)) return fail(error);
  if (!opts.count("--servers")) return fail("--servers LIST is required.");
  for (std::string_view rest = opts.at("--servers"); !rest.empty();) {
    size_t comma = rest.find(',');
    if (!qv::isIpv4Text(rest.substr(0, comma))) return fail("Every server must be an IPv4 address.");
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto hosts = opts.count("--hosts") ? opts.at("--hosts") : std::string();
  auto prefixes = opts.count("--prefixes") ? opts.at("--prefixes") : std::string("all");
  std::cout << qv_initstr_make(km, cfg.appNumber, hosts, serverField(opts.at("--servers")), prefixes, cfg.initKey,
                               !opts.count("--no-check"))
            << '\n';
  return 0;
}

int deviceId(const std::map<std::string, std::string>& opts) {
  qv::EngineConfig cfg;
  qv_key_material km{};
  std::string error;
  if (!loadKeys(opts, cfg, km, error)) return fail(error);
  std::string prefix = opts.count("--prefix") ? opts.at("--prefix") : std::string();
  std::string number = opts.count("--number") ? opts.at("--number") : std::string();
  if (prefix.size() != 4) return fail("--prefix must be 4 characters.");
  if (number.size() != 8 || number.find_first_not_of("0123456789") != std::string::npos)
    return fail("--number must be 8 digits.");
  // The two length checks above make this exactly 4 + 8 = 12 characters, which are passed on as a
  // bare pointer without a length.
  std::string first12 = prefix + number;
  char code[5];
  qv_did_code(km, cfg.appNumber, first12.data(), code);
  // The five code characters have no terminating zero, hence the explicit length. With prefix APLB
  // and number 00000001 the line starts "APLB-00000001-".
  std::cout << prefix << '-' << number << '-' << std::string(code, 5) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> opts;
  std::string positional;
  // Only new-config gets a place for a positional word; for the other commands the null pointer
  // turns a stray word into the usage text.
  if (!parseOptions(argc, argv, 2, opts, cmd == "new-config" ? &positional : nullptr)) return usage();
  if (cmd == "new-config") return newConfig(positional, opts);
  if (cmd == "init-string") return initString(opts);
  if (cmd == "device-id") return deviceId(opts);
  return usage();
}
