/*
 * Matches a request's method and path to a registered handler, and holds the text and JSON helpers
 * that handlers use to read requests and shape replies. Router::match splits both the path and the
 * pattern at slashes, decodes each path segment after the split, and hands back the route with its
 * captured values. Malformed JSON becomes null or an empty object instead of an exception.
 */
#include "router.h"

#include <algorithm>
#include <cctype>

namespace fake_cloud {

namespace {

// Empty segments are kept: "/a/" gives "a" and "", so it does not match a pattern "/a", and "/"
// gives one empty segment.
std::vector<std::string> _split(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 1;  // paths begin with "/"
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(const std::string &text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign; "%4" or "%zz" is copied as it stands. "%2B"
    // becomes "+" and stays one, since the plus test sees only the raw text.
    if (text[i] == '%' && i + 2 < text.size() && _hex(text[i + 1]) >= 0 && _hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(_hex(text[i + 1]) * 16 + _hex(text[i + 2])));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string textField(const nlohmann::json &object, const char *key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json Request::json() const {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

nlohmann::json Request::object() const {
  nlohmann::json parsed = json();
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::optional<std::string> Request::queryValue(const std::string &name) const {
  size_t start = 0;
  while (start <= query.size()) {
    const size_t amp = query.find('&', start);
    // Pairs are cut before decoding, so an encoded "&" or "=" stays inside its value. The first
    // pair with the name wins, and a name without "=" gives an empty text, not nullopt.
    const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == name)
      return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

std::string Request::bearer() const {
  const auto it = headers.find("authorization");
  if (it == headers.end() || it->second.rfind("Bearer ", 0) != 0) return {};
  return it->second.substr(7);
}

Reply Reply::ok(nlohmann::json payload) {
  Reply reply;
  reply.body = std::move(payload);
  return reply;
}

Reply Reply::error(int status, const std::string &message) {
  Reply reply;
  reply.status = status;
  reply.body = {{"error", message}};
  reply.payload = false;
  return reply;
}

// The order of registration counts: match returns the first route that fits. Adding a route later
// may move the vector's storage and invalidate Route pointers already handed out.
void Router::add(std::string method, std::string pattern, Access access, Handler handler) {
  _routes.push_back({std::move(method), std::move(pattern), access, std::move(handler)});
}

const Route *Router::match(const std::string &method, const std::string &path,
                           std::map<std::string, std::string> &params) const {
  const std::vector<std::string> segments = _split(path);
  for (const Route &route : _routes) {
    if (route.method != method) continue;
    const std::vector<std::string> wanted = _split(route.pattern);
    if (wanted.size() != segments.size()) continue;
    std::map<std::string, std::string> found;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i) {
      const std::string &w = wanted[i];
      const std::string value = percentDecode(segments[i], false);
      // A literal segment must arrive unescaped: "%61lerts" decodes to "alerts" but is refused,
      // while a {name} segment takes any value, even an empty one.
      if (w.size() > 2 && w.front() == '{' && w.back() == '}')
        found[w.substr(1, w.size() - 2)] = value;
      else
        same = w == value && segments[i].find('%') == std::string::npos;
    }
    if (same) {
      params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

}  // namespace fake_cloud
