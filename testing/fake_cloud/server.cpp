#include "server.h"

#include "file_body.h"
#include "routes/routes.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fake_cloud {

namespace {

int _port(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return -1;
}

// httplib keeps its sockets to itself: find this request's socket by its two ports and shut it,
// so the client sees the connection end without a single byte of answer.
void _dropConnection(const httplib::Request &in) {
  DIR *fds = opendir("/proc/self/fd");
  if (!fds)
    return;
  while (dirent *entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds))
      continue;
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
      continue;
    if (_port(local) == in.local_port && _port(peer) == in.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(fds);
}

nlohmann::json _logEntry(const Request &request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto &[name, value] : request.headers)
    headers[name] = value;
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
    if (value.is_string())
      reply.headers[name] = value.get<std::string>();
  }
  reply.delayMs = script.value("delayMs", 0);
  reply.drop = script.value("drop", false);
  return reply;
}

Server::Server(nlohmann::json seed) : _http(std::make_unique<httplib::Server>()), _world(std::move(seed)) {
  addAllRoutes(_router);
  const httplib::Server::Handler handler = [this](const httplib::Request &in,
                                                  httplib::Response &out) { _handle(in, out); };
  _http->Get(".*", handler);
  _http->Post(".*", handler);
  _http->Put(".*", handler);
  _http->Patch(".*", handler);
  _http->Delete(".*", handler);
  _http->Options(".*", handler);
}

Server::~Server() = default;

int Server::bind(int port) {
  if (port == 0)
    return _http->bind_to_any_port("127.0.0.1");
  return _http->bind_to_port("127.0.0.1", port) ? port : -1;
}

void Server::run() { _http->listen_after_bind(); }

void Server::stop() {
  {
    std::lock_guard lock(_sleepMutex);
    _stopping = true;
  }
  _wake.notify_all();
  _http->stop();
}

bool Server::_sleep(int delayMs) {
  std::unique_lock lock(_sleepMutex);
  return !_wake.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return _stopping.load(); });
}

Reply Server::_answer(Request &request) {
  std::lock_guard lock(_mutex);
  const bool control = request.path.rfind("/__control/", 0) == 0;
  if (!control) {
    _world.requestLog.push_back(_logEntry(request));
  }
  const Route *route = _router.match(request.method, request.path, request.params);
  if (!control) {
    // A test's script for this request wins: by its exact path, then by the route's pattern.
    for (const std::string &key : {request.path, route ? route->pattern : std::string()}) {
      auto script = _world.scripts.find({request.method, key});
      if (script != _world.scripts.end() && !script->second.empty()) {
        const nlohmann::json next = script->second.front();
        script->second.pop_front();
        return scriptedReply(next);
      }
    }
  }
  if (!route || (route->access == Access::control) != control)
    return Reply::error(404, "Not found.");
  Context context{_world, request, nullptr};
  if (route->access == Access::account) {
    context.account = _world.accountOfAccess(request.bearer());
    if (!context.account)
      return Reply::error(401, "Not signed in.");
  }
  Reply reply = route->handler(context);
  if (route->access == Access::control)
    reply.envelopeAllowed = false;
  if (reply.envelopeAllowed && _world.envelopeFor(route->method, route->pattern)) {
    reply.body = reply.payload ? nlohmann::json{{"success", true}, {"data", reply.body}}
                               : nlohmann::json{{"success", false}, {"error", reply.body.value("error", "")}};
  }
  return reply;
}

void Server::_handle(const httplib::Request &in, httplib::Response &out) {
  Request request;
  request.method = in.method;
  const size_t question = in.target.find('?');
  request.path = in.target.substr(0, question);
  request.hasQuery = question != std::string::npos;
  request.query = request.hasQuery ? in.target.substr(question + 1) : std::string();
  for (const auto &[name, value] : in.headers) {
    // httplib files the socket's addresses among the headers.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT")
      request.headers[lowerAscii(name)] = value;
  }
  request.body = in.body;

  const Reply reply = _answer(request);
  if (reply.delayMs > 0 && !_sleep(reply.delayMs))
    return;
  if (reply.drop) {
    _dropConnection(in);
    return;
  }
  out.status = reply.status;
  for (const auto &[name, value] : reply.headers)
    out.set_header(name, value);
  if (reply.file) {
    sendFile(*reply.file, reply.contentType, !in.ranges.empty(), out, [this] { return !_stopping.load(); });
    return;
  }
  const std::string body = reply.raw ? *reply.raw : reply.body.is_null() ? std::string()
                                                                          : reply.body.dump();
  // httplib would label a body without a type "text/plain"; an empty type carries no charset.
  out.set_content(body, reply.contentType.c_str());
}

}  // namespace fake_cloud
