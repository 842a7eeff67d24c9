#pragma once
// The camera's CGI side without I/O: a request text in, the reply number and "key=value;" text
// out, with the login checked against the camera's account.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What a camera keeps across requests and links: the settings it was sent (read back by
// get_camera_params.cgi and the siren query), how often it was rebooted and whether its memory
// card was erased.
class CameraState {
 public:
  std::string get(const std::string &key) const;
  void set(const std::string &key, const std::string &value);
  // Every link of the device goes down kRebootDelayMs after the reply of a reboot, as a
  // restarting camera does (the reply gets out first).
  static constexpr uint64_t kRebootDelayMs = 1000;
  void reboot(uint64_t nowMs) {
    rebootAt_ = nowMs;
    ++reboots_;
  }
  uint64_t reboots() const { return reboots_; }
  uint64_t rebootAt() const { return rebootAt_; }
  // How long a restarting camera stays away once its links went down (--restart-seconds): it
  // neither registers, nor answers, nor takes connections meanwhile.
  void setRestartMs(uint64_t ms) { restartMs_ = ms; }
  bool restarting(uint64_t nowMs) const {
    const uint64_t down = rebootAt_ + kRebootDelayMs;
    return reboots_ > 0 && nowMs >= down && nowMs < down + restartMs_;
  }
  // An erased card holds nothing: the status reports all of it free.
  void eraseCard() { cardErased_ = true; }
  bool cardErased() const { return cardErased_; }

 private:
  mutable std::mutex mutex_;
  // Night vision starts automatic (smart) on both kinds of camera, as cameras leave the factory.
  std::map<std::string, std::string> values_{{"resolution", "1"},        {"flip", "0"},      {"ircut", "1"},
                                             {"night_vision_mode", "2"}, {"OSDEnable", "1"}, {"sirenMode", "1"}};
  std::atomic<uint64_t> reboots_{0};
  std::atomic<uint64_t> rebootAt_{0};
  std::atomic<uint64_t> restartMs_{0};
  std::atomic<bool> cardErased_{false};
};

struct CameraAccount {
  std::string user = "admin";
  std::string password;
  std::string deviceId;
  // --status KEY=VALUE: replaces the key's value in the status reply, or appends the pair.
  std::vector<std::pair<std::string, std::string>> statusOverrides;
  // --silent-cgi NAME: requests of these CGIs are logged and never answered.
  std::set<std::string> silentCgis;
  // One per device, shared by its links.
  std::shared_ptr<CameraState> state = std::make_shared<CameraState>();
  // Called with the device id once the camera erased its card (the cloud relays the card).
  std::function<void(const std::string &)> cardErased;
};

enum class LoginResult { Ok, BadUser, BadPassword };

struct CgiRequest {
  std::string cgi;                            // "get_status.cgi"
  std::map<std::string, std::string> params;  // percent-decoded; the first occurrence wins
};

struct CgiReply {
  bool known = false;    // a CGI this camera answers
  uint16_t command = 0;  // reply number
  std::string text;      // "key=value;..."
  LoginResult login = LoginResult::BadUser;
};

// "GET /name?k=v&..." or "name?k=v&...".
CgiRequest parseCgi(const std::string &text);
LoginResult checkLogin(const CgiRequest &request, const CameraAccount &account);
// The reply; a logged-in request also updates the account's kept settings.
CgiReply answerCgi(const CgiRequest &request, const CameraAccount &account);
// The request text with the values of "loginpas" and "pwd" replaced by "***".
std::string maskCredentials(const std::string &text);
const char *loginName(LoginResult login);
// "KEY=VALUE" of --status; %XX escapes in the value give raw bytes. False when there is no key.
bool parseStatusOverride(const std::string &text, std::pair<std::string, std::string> &out);
// The "key=value;" text with each override's value put in place, or the pair appended.
std::string applyStatusOverrides(const std::string &text,
                                 const std::vector<std::pair<std::string, std::string>> &overrides);
