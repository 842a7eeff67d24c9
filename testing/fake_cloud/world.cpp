/*
 * Holds the state of the fake cloud in memory and builds it from a JSON seed. The constructor goes
 * through reset(), so a new world and a reset one are filled the same way; only the random
 * generator and the id counter run on. Tokens are minted from an account and stored under their
 * own text with its e-mail, which leads back to the account on lookup. Nothing here locks: the
 * server's mutex covers the calls.
 */
#include "world.h"

#include "router.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace fake_cloud {

bool parseRefreshMode(const std::string &text, RefreshMode &mode) {
  static const std::map<std::string, RefreshMode> modes = {
      {"rotate", RefreshMode::rotate}, {"keep", RefreshMode::keep},   {"empty", RefreshMode::empty},
      {"error", RefreshMode::error},   {"delay", RefreshMode::delay}, {"drop", RefreshMode::drop}};
  const auto it = modes.find(text);
  if (it == modes.end()) return false;
  mode = it->second;
  return true;
}

// Three bytes become four characters; one byte left over becomes two and two become three, without
// '=' padding. The single byte 0xFF gives n = 0xFF0000, whose top six bits are 63 and the next six
// 48, so the result is "_w".
std::string base64Url(const std::string &bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte above 0x7F would be negative where char is signed and would set the
    // higher bits of n.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

World::World(nlohmann::json seed) : _seed(std::move(seed)), _rng(std::random_device{}()) { reset(); }

void World::reset() {
  data = _seed;
  // Pointers that account() gave out earlier end here, as they point into this vector.
  accounts.clear();
  for (const auto &row : _seed.value("accounts", nlohmann::json::array())) {
    if (!row.is_object()) continue;
    Account account;
    account.email = textField(row, "email");
    account.password = textField(row, "password");
    account.mfaCode = textField(row, "mfaCode");
    account.claims = row.value("claims", nlohmann::json::object());
    account.subscription = row.value("subscription", nlohmann::json());
    accounts.push_back(std::move(account));
  }
  tokens.clear();
  mfaTickets.clear();
  qrSessions.clear();
  requestLog = nlohmann::json::array();
  scripts.clear();
}

Account *World::account(const std::string &email) {
  const std::string wanted = lowerAscii(email);
  for (Account &account : accounts) {
    if (lowerAscii(account.email) == wanted) return &account;
  }
  return nullptr;
}

// A refresh token or an expired one gives null, and so does a token whose e-mail no longer matches
// an account.
Account *World::accountOfAccess(const std::string &token) {
  const auto it = tokens.find(token);
  if (it == tokens.end() || it->second.kind != TokenRecord::Kind::access || it->second.expired) return nullptr;
  return account(it->second.email);
}

std::string World::_random(size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(_rng() & 0xff));
  return out;
}

std::string World::newId(const std::string &prefix) {
  // The counter isn't reset, so for one prefix the ids stay distinct across resets even if the
  // random parts repeat: with "at" the first is "at1-" and eight characters.
  return prefix + std::to_string(++_serial) + "-" + base64Url(_random(6));
}

std::string World::mintAccess(const Account &account) {
  nlohmann::json claims = account.claims.is_object() ? account.claims : nlohmann::json::object();
  claims["email"] = account.email;
  claims["jti"] = newId("at");
  claims["iat"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The third part is random bytes, not a signature over the other two, so a token counts only
  // through its entry in `tokens`.
  const std::string token =
      base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(claims.dump()) + "." + base64Url(_random(24));
  tokens[token] = {account.email, TokenRecord::Kind::access};
  return token;
}

std::string World::mintRefresh(const Account &account) {
  const std::string token = "rt-" + base64Url(_random(24));
  tokens[token] = {account.email, TokenRecord::Kind::refresh};
  return token;
}

nlohmann::json World::issueTokens(const Account &account, bool withRefresh) {
  nlohmann::json reply = {{"access_token", mintAccess(account)}};
  if (withRefresh) reply["refresh_token"] = mintRefresh(account);
  reply["token_type"] = "Bearer";
  reply["expires_in"] = 3600;
  return reply;
}

bool World::envelopeFor(const std::string &method, const std::string &pattern) const {
  const auto envelope = _seed.find("envelope");
  if (envelope == _seed.end() || !envelope->is_object()) return true;
  // The key is the method, a space and the pattern. A value that isn't a boolean is passed over
  // for "default".
  const auto own = envelope->find(method + " " + pattern);
  if (own != envelope->end() && own->is_boolean()) return own->get<bool>();
  return envelope->value("default", true);
}

}  // namespace fake_cloud
