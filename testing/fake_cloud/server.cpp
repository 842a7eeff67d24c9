#include "server.h"

#include "file_body.h"
#include "routes/routes.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fake_cloud {

namespace {

// The address holds its port in network byte order, hence ntohs. Other families, such as Unix
// sockets, have no port and give -1.
int _port(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return -1;
}

// httplib keeps its sockets to itself: find this request's socket by its two ports.
int _socketOf(const httplib::Request &in) {
  // Goes through the process's own open descriptors, which needs Linux's /proc. Both ports are
  // compared because connections to one server share the local one: 8080 with 50001 and 8080 with
  // 50002 differ by the peer alone.
  DIR *fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent *entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // atoi turns "." and ".." into 0, so they drop out with the standard streams; the descriptor
    // of this directory listing is skipped too.
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    // Plain files, pipes and listening sockets fail one of these calls, so what remains is a
    // connected socket.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
      continue;
    if (_port(local) == in.local_port && _port(peer) == in.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

// The client sees the connection end without a single byte of answer.
void _dropConnection(const httplib::Request &in) {
  const int fd = _socketOf(in);
  // Shut down, not closed: httplib still owns the descriptor and closes it itself. Closing here
  // could let another connection get the same number while httplib still uses it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

const char *_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take part of the bytes, so it goes on from where the last call ended. MSG_NOSIGNAL
// makes a client that has gone an error here instead of a SIGPIPE that ends the process.
bool _writeAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A path below the files folder: no empty, "." or ".." segment may lead elsewhere.
bool _safeRelative(const std::string &path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  // The bound includes the end of the path, so a trailing slash yields a last empty segment: "a/"
  // is refused on its second pass.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

nlohmann::json _logEntry(const Request &request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto &[name, value] : request.headers) headers[name] = value;
  // A missing query is logged as null and a bare "?" as an empty string, so a test can tell them
  // apart.
  return {{"method", request.method},
          {"path", request.path},
          {"query", request.hasQuery ? nlohmann::json(request.query) : nlohmann::json()},
          {"headers", headers},
          {"body", request.body}};
}

}  // namespace

Reply scriptedReply(const nlohmann::json &script) {
  Reply reply;
  reply.envelopeAllowed = false;
  reply.status = script.value("status", 200);
  reply.contentType = script.value("contentType", std::string("application/json"));
  const auto body = script.find("body");
  // The first match decides the body: "raw" text, nothing, a string under a non-JSON type sent
  // unquoted, the enveloped body, or the body as JSON. "hi" thus goes out as hi for text/plain,
  // but with its quotes for application/json.
  if (script.contains("raw") && script["raw"].is_string()) {
    reply.raw = script["raw"].get<std::string>();
  } else if (body == script.end() || body->is_null()) {
    reply.raw = std::string();
  } else if (body->is_string() && reply.contentType.find("json") == std::string::npos) {
    reply.raw = body->get<std::string>();
  } else if (script.value("envelope", false)) {
    reply.body = {{"success", true}, {"data", *body}};
  } else {
    reply.body = *body;
  }
  const nlohmann::json headers = script.value("headers", nlohmann::json::object());
  for (const auto &[name, value] : headers.items()) {
    if (value.is_string()) reply.headers[name] = value.get<std::string>();
  }
  if (script.contains("file") && script["file"].is_string())
    reply.file = FileBody{script["file"].get<std::string>(), script.value("stallAfterBytes", -1LL)};
  reply.delayMs = script.value("delayMs", 0);
  reply.drop = script.value("drop", false);
  // -1 stands for no cut, because 0 is a real value: the head and then no byte of the body.
  reply.cutAfter = script.value("cutAfter", -1LL);
  reply.splitHead = script.value("splitHead", false);
  reply.framing = script.value("framing", std::string("length"));
  return reply;
}

Server::Server(nlohmann::json seed) : _http(std::make_unique<httplib::Server>()), _world(std::move(seed)) {
  // The routes go into our own router; httplib gets catch-all handlers, so matching, logging and
  // scripts happen in one place.
  addAllRoutes(_router);
  _install(*_http);
}

// Defined here because the header only declares the httplib classes, and unique_ptr needs them
// complete to delete them.
Server::~Server() = default;

void Server::_install(httplib::Server &server) {
  const httplib::Server::Handler handler = [this](const httplib::Request &in, httplib::Response &out) {
    _handle(in, out);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

int Server::bind(int port) {
  if (port == 0) return _http->bind_to_any_port("127.0.0.1");
  return _http->bind_to_port("127.0.0.1", port) ? port : -1;
}

// Call it before run, which starts the TLS loop if _https is set. The port is kept so that _handle
// can tell an HTTPS request from a plain one.
int Server::bindTls(int port, const std::string &certFile, const std::string &keyFile) {
  _https = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  if (!_https->is_valid()) return -1;
  _install(*_https);
  _tlsPort = port == 0 ? _https->bind_to_any_port("127.0.0.1") : _https->bind_to_port("127.0.0.1", port) ? port : -1;
  return _tlsPort;
}

// httplib drops a stop that comes before its listen loop has started (a test can stop us as soon
// as we said we listen), so the loops are stopped here once each runs, or has ended by itself.
void Server::run() {
  // Without HTTPS its loop counts as ended from the start, so the waits below need no special
  // case.
  std::atomic<bool> httpEnded{false}, tlsEnded{!_https};
  const auto ended = [this](std::atomic<bool> &flag) {
    {
      // The flag changes under the mutex the waiter holds while it checks; otherwise the wake-up
      // could fall between that check and its sleep and be lost.
      std::lock_guard lock(_sleepMutex);
      flag = true;
    }
    _wake.notify_all();
  };
  std::thread http([&] {
    _http->listen_after_bind();
    ended(httpEnded);
  });
  std::thread tls;
  if (_https)
    tls = std::thread([&] {
      _https->listen_after_bind();
      ended(tlsEnded);
    });
  std::unique_lock lock(_sleepMutex);
  // The plain loop ending by itself (listening failed) ends the run too.
  _wake.wait(lock, [&] { return _stopping.load() || httpEnded.load(); });
  bool httpStopped = false, tlsStopped = !_https;  // a loop is stopped once
  while (!httpEnded || !tlsEnded) {
    if (!httpStopped && _http->is_running()) {
      _http->stop();
      httpStopped = true;
    }
    if (!tlsStopped && _https->is_running()) {
      _https->stop();
      tlsStopped = true;
    }
    // Waiting lets go of the lock, so ended can set its flag. The 10 ms limit brings the loop back
    // to look whether a listener has started meanwhile.
    _wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return httpEnded && tlsEnded; });
  }
  lock.unlock();
  http.join();
  if (tls.joinable()) tls.join();
}

void Server::stop() {
  {
    std::lock_guard lock(_sleepMutex);
    _stopping = true;
  }
  _wake.notify_all();
}

std::optional<Reply> Server::_fileReply(const Request &request) const {
  static const std::string kPrefix = "/files/";
  if (_filesDir.empty() || request.method != "GET" || request.path.rfind(kPrefix, 0) != 0) return std::nullopt;
  // Decoded before the check, so that an encoded ".." is judged as what it means.
  const std::string relative = percentDecode(request.path.substr(kPrefix.size()), false);
  if (!_safeRelative(relative)) return Reply::error(404, "No such file.");
  Reply reply;
  reply.envelopeAllowed = false;
  reply.contentType = "application/octet-stream";
  reply.file = FileBody{_filesDir + "/" + relative};
  return reply;
}

// A reply written straight onto the socket: the head in two writes, or a body cut short (the
// connection then closes). Plain HTTP only.
void Server::_sendRaw(const httplib::Request &in, const Reply &reply) {
  std::string body;
  if (reply.file) {
    std::ifstream file(reply.file->path, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else {
    body = reply.raw ? *reply.raw : reply.body.is_null() ? std::string() : reply.body.dump();
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + _reason(reply.status) + "\r\n";
  if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto &[name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.framing == "chunked") {
    head += "Transfer-Encoding: chunked\r\n";
    std::string chunks;
    // Chunks carry up to 700 bytes, their size in hex: 1500 bytes become 2bc, 2bc and 64. The zero
    // chunk after the loop ends the body.
    for (size_t at = 0; at < body.size(); at += 700) {
      const std::string piece = body.substr(at, 700);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunks += size + piece + "\r\n";
    }
    body = chunks + "0\r\n\r\n";
  } else if (reply.framing != "close") {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  const int fd = _socketOf(in);
  if (fd < 0) return;
  bool ok = true;
  if (reply.splitHead) {
    // The pause between the halves lets the client read an unfinished head; a stop during it gives
    // up the reply.
    const size_t half = head.size() / 2;
    ok = _writeAll(fd, head.substr(0, half));
    ok = ok && _sleep(50) && _writeAll(fd, head.substr(half));
  } else {
    ok = _writeAll(fd, head);
  }
  // Cut after framing, so the head still announces the full size: 10 bytes with cutAfter 4 give
  // Content-Length 10 and 4 bytes. For chunked bodies the count includes the size lines.
  if (ok && reply.cutAfter >= 0 && static_cast<size_t>(reply.cutAfter) < body.size())
    body.resize(static_cast<size_t>(reply.cutAfter));
  if (ok) _writeAll(fd, body);
  // httplib's own answer then meets a closed socket.
  ::shutdown(fd, SHUT_RDWR);
}

// True when the whole delay passed, false when the server is stopping. The lock is released while
// waiting, so delays run side by side.
bool Server::_sleep(int delayMs) {
  std::unique_lock lock(_sleepMutex);
  return !_wake.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return _stopping.load(); });
}

Reply Server::_answer(Request &request) {
  // Held for the whole answer, so handlers have the world to themselves. The Reply leaves by value
  // and is used without the lock.
  std::lock_guard lock(_mutex);
  const bool control = request.path.rfind("/__control/", 0) == 0;
  if (!control) {
    _world.requestLog.push_back(_logEntry(request));
  }
  // Matched before the scripts are looked up, because a script may be filed under the route's
  // pattern.
  const Route *route = _router.match(request.method, request.path, request.params);
  if (!control) {
    // A test's script for this request wins: by its exact path, then by the route's pattern.
    for (const std::string &key : {request.path, route ? route->pattern : std::string()}) {
      auto script = _world.scripts.find({request.method, key});
      if (script != _world.scripts.end() && !script->second.empty()) {
        const nlohmann::json next = script->second.front();
        // A script answers one request; with its queue empty the route answers again. This comes
        // before the account check, so scripted replies need no token.
        script->second.pop_front();
        return scriptedReply(next);
      }
    }
  }
  if (!control) {
    if (auto file = _fileReply(request)) return *file;
  }
  if (!route || (route->access == Access::control) != control) return Reply::error(404, "Not found.");
  Context context{_world, request, nullptr};
  if (route->access == Access::account) {
    context.account = _world.accountOfAccess(request.bearer());
    if (!context.account) return Reply::error(401, "Not signed in.");
  }
  Reply reply = route->handler(context);
  if (route->access == Access::control) reply.envelopeAllowed = false;
  if (reply.envelopeAllowed && _world.envelopeFor(route->method, route->pattern)) {
    reply.body = reply.payload ? nlohmann::json{{"success", true}, {"data", reply.body}}
                               : nlohmann::json{{"success", false}, {"error", reply.body.value("error", "")}};
  }
  return reply;
}

void Server::_handle(const httplib::Request &in, httplib::Response &out) {
  Request request;
  request.method = in.method;
  // Uses the raw target because httplib decodes its path: "a%2Fb" must stay one segment for the
  // router.
  const size_t question = in.target.find('?');
  request.path = in.target.substr(0, question);
  request.hasQuery = question != std::string::npos;
  request.query = request.hasQuery ? in.target.substr(question + 1) : std::string();
  for (const auto &[name, value] : in.headers) {
    // httplib files the socket's addresses among the headers.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
      request.headers[lowerAscii(name)] = value;
  }
  request.body = in.body;

  const Reply reply = _answer(request);
  if (reply.delayMs > 0 && !_sleep(reply.delayMs)) return;
  if (reply.drop) {
    _dropConnection(in);
    return;
  }
  // Raw writes would go past the encryption, so an HTTPS request takes the httplib way and ignores
  // cuts, splits and framing.
  const bool plain = !_https || in.local_port != _tlsPort;
  if (plain && (reply.cutAfter >= 0 || reply.splitHead || reply.framing != "length")) {
    _sendRaw(in, reply);
    return;
  }
  out.status = reply.status;
  for (const auto &[name, value] : reply.headers) out.set_header(name, value);
  if (reply.file) {
    sendFile(*reply.file, reply.contentType, !in.ranges.empty(), out, [this] { return !_stopping.load(); });
    return;
  }
  // Raw text wins over JSON, and a null body is sent as nothing instead of the word "null".
  const std::string body = reply.raw ? *reply.raw : reply.body.is_null() ? std::string() : reply.body.dump();
  // httplib would label a body without a type "text/plain"; an empty type carries no charset.
  out.set_content(body, reply.contentType.c_str());
}

}  // namespace fake_cloud
