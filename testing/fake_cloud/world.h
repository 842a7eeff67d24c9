#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fake_cloud {

// How "/v2/auth/refresh" answers for an account (set through the control interface).
enum class RefreshMode { rotate, keep, empty, error, delay, drop };
bool parseRefreshMode(const std::string &text, RefreshMode &mode);

struct Account {
  std::string email;
  std::string password;
  std::string mfaCode;          // empty: no authenticator code asked
  nlohmann::json claims;        // extra claims of its access tokens ("site_id", "permissions")
  nlohmann::json subscription;  // null: no subscription (404)
  RefreshMode refreshMode = RefreshMode::rotate;
  int refreshDelayMs = 3000;
};

struct TokenRecord {
  enum class Kind { access, refresh };
  std::string email;
  Kind kind = Kind::access;
  bool expired = false;  // access tokens
  bool revoked = false;  // refresh tokens
};

struct QrSession {
  enum class State { pending, approved, consumed };
  std::string id;
  std::string email;  // who approved
  State state = State::pending;
  std::chrono::system_clock::time_point expires;
};

// Everything the fake cloud knows, made from the seed. Later route areas read their own top-level
// seed keys from `data` (a mutable copy of the seed). The server holds `mutex` around every
// handler.
class World {
 public:
  explicit World(nlohmann::json seed);
  // Back to the seed: tokens, sessions, scripts and the request log are dropped.
  void reset();

  Account *account(const std::string &email);
  // The account of a valid (known, not expired) access token, or null.
  Account *accountOfAccess(const std::string &token);
  // The sign-in answer for an account: {"access_token","refresh_token","token_type","expires_in"}.
  nlohmann::json issueTokens(const Account &account, bool withRefresh = true);
  std::string mintAccess(const Account &account);
  std::string mintRefresh(const Account &account);
  std::string newId(const std::string &prefix);

  // Whether a route's payload goes inside the {"success","data"} envelope: the seed's
  // "envelope" object names "METHOD /pattern" keys and a "default" (true when absent).
  bool envelopeFor(const std::string &method, const std::string &pattern) const;

  nlohmann::json data;
  std::vector<Account> accounts;
  std::map<std::string, TokenRecord> tokens;
  std::map<std::string, std::string> mfaTickets;  // MFA token -> e-mail
  std::vector<QrSession> qrSessions;              // oldest first
  nlohmann::json requestLog = nlohmann::json::array();
  std::map<std::pair<std::string, std::string>, std::deque<nlohmann::json>> scripts;

 private:
  std::string _random(size_t bytes);

  nlohmann::json _seed;
  std::mt19937_64 _rng;
  unsigned _serial = 0;
};

std::string base64Url(const std::string &bytes);
std::string isoTime(std::chrono::system_clock::time_point time);

}  // namespace fake_cloud
