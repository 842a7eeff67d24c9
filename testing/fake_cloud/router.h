#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake_cloud {

class World;
struct Account;

// One request as a route sees it.
struct Request {
  std::string method;                          // upper case
  std::string path;                            // as sent, still percent-encoded
  std::string query;                           // as sent, without "?"
  bool hasQuery = false;                       // the target held a "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::map<std::string, std::string> params;  // the pattern's {name} segments, decoded

  // The body as JSON; null when it is empty or not JSON.
  nlohmann::json json() const;
  // The body as a JSON object; an empty object for anything else.
  nlohmann::json object() const;
  // The query's form-decoded value of `name`, or nothing.
  std::optional<std::string> queryValue(const std::string &name) const;
  // The token of an "Authorization: Bearer" header, or an empty text.
  std::string bearer() const;
};

// A body read from a file when it is sent, outside the world's lock, in chunks and with byte
// ranges. With `stallAfterBytes` set, nothing beyond that offset is sent and the connection stays
// open until the client gives up or the server stops.
struct FileBody {
  std::string path;
  long long stallAfterBytes = -1;
};

// What a route answers. A payload goes out inside {"success":true,"data":..} where the route's
// envelope is on; an error body {"error":..} never does.
struct Reply {
  int status = 200;
  nlohmann::json body;             // sent as compact JSON unless `raw` is set
  std::optional<std::string> raw;  // sent as it is
  std::optional<FileBody> file;    // sent from this file (404 when it is unreadable)
  bool payload = true;
  bool envelopeAllowed = true;                   // false: sent exactly as given
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  bool drop = false;        // close the connection without an answer
  long long cutAfter = -1;  // plain HTTP: the body stops after N bytes, the connection closes
  bool splitHead = false;   // plain HTTP: the head goes out in two writes 50 ms apart
  // Plain HTTP: how the body's end is told: "length" (Content-Length), "chunked" (chunks of 700
  // bytes, then the last chunk) or "close" (the end of the connection). cutAfter counts the
  // bytes on the wire after the head.
  std::string framing = "length";

  static Reply ok(nlohmann::json payload);
  static Reply error(int status, const std::string &message);
};

enum class Access {
  open,     // anyone
  account,  // a valid access token of an account
  control,  // the test control interface: not logged, never scripted or wrapped
};

// What a handler gets: the world (its lock is held), the request and, for Access::account, the
// signed-in account.
struct Context {
  World &world;
  const Request &request;
  Account *account = nullptr;
};

using Handler = std::function<Reply(Context &)>;

struct Route {
  std::string method;
  std::string pattern;  // "/v2/devices/{id}/credentials"
  Access access = Access::account;
  Handler handler;
};

// The route table. Patterns match whole percent-decoded path segments, so an encoded "/" inside
// an id stays inside its segment.
class Router {
 public:
  void add(std::string method, std::string pattern, Access access, Handler handler);
  // The route for this method and raw path, with the {name} values filled in.
  const Route *match(const std::string &method, const std::string &path,
                     std::map<std::string, std::string> &params) const;

 private:
  std::vector<Route> _routes;
};

std::string percentDecode(const std::string &text, bool plusIsSpace);
std::string lowerAscii(std::string text);
// The text at `key` of a JSON object; empty when absent or not a text.
std::string textField(const nlohmann::json &object, const char *key);

}  // namespace fake_cloud
