#pragma once
// The camera's CGI side without I/O: a request text in, the reply number and "key=value;" text
// out, with the login checked against the camera's account.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct CameraAccount {
    std::string user = "admin";
    std::string password;
    std::string deviceId;
    // --status KEY=VALUE: replaces the key's value in the status reply, or appends the pair.
    std::vector<std::pair<std::string, std::string>> statusOverrides;
};

enum class LoginResult { Ok, BadUser, BadPassword };

struct CgiRequest {
    std::string cgi;                           // "get_status.cgi"
    std::map<std::string, std::string> params; // percent-decoded; the first occurrence wins
};

struct CgiReply {
    bool known = false;     // a CGI this camera answers
    uint16_t command = 0;   // reply number
    std::string text;       // "key=value;..."
    LoginResult login = LoginResult::BadUser;
};

// "GET /name?k=v&..." or "name?k=v&...".
CgiRequest parseCgi(const std::string &text);
CgiReply answerCgi(const CgiRequest &request, const CameraAccount &account);
// The request text with the values of "loginpas" and "pwd" replaced by "***".
std::string maskCredentials(const std::string &text);
const char *loginName(LoginResult login);
// "KEY=VALUE" of --status; %XX escapes in the value give raw bytes. False when there is no key.
bool parseStatusOverride(const std::string &text, std::pair<std::string, std::string> &out);
// The "key=value;" text with each override's value put in place, or the pair appended.
std::string applyStatusOverrides(const std::string &text,
                                 const std::vector<std::pair<std::string, std::string>> &overrides);
