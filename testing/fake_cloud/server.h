#pragma once

#include "router.h"
#include "world.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace fake_cloud {

// The HTTP side: every request goes through the route table; requests outside "/__control" are
// logged first and answered from a test's script when one is queued for them.
class Server {
 public:
  explicit Server(nlohmann::json seed);
  ~Server();

  // Binds 127.0.0.1 (port 0: any free port); answers the port or -1.
  int bind(int port);
  // Every route over HTTPS too, with this certificate and key (PEM files); the port or -1.
  int bindTls(int port, const std::string &certFile, const std::string &keyFile);
  // GET /files/<path> serves the file <dir>/<path> (byte ranges answered 206).
  void serveFiles(const std::string &dir) { _filesDir = dir; }
  // Serves until stop().
  void run();
  // Safe from any thread; wakes delayed replies.
  void stop();

 private:
  void _handle(const httplib::Request &in, httplib::Response &out);
  Reply _answer(Request &request);
  bool _sleep(int delayMs);

  void _install(httplib::Server &server);
  std::optional<Reply> _fileReply(const Request &request) const;
  void _sendRaw(const httplib::Request &in, const Reply &reply);

  std::unique_ptr<httplib::Server> _http;
  std::unique_ptr<httplib::SSLServer> _https;
  std::string _filesDir;
  int _tlsPort = -1;
  Router _router;
  World _world;
  std::mutex _mutex;  // guards _world
  std::mutex _sleepMutex;
  std::condition_variable _wake;
  std::atomic<bool> _stopping{false};
};

// A scripted reply ({"status","body","raw","file","stallAfterBytes","contentType","headers",
// "envelope","delayMs","drop","cutAfter","splitHead","framing"}).
Reply scriptedReply(const nlohmann::json &script);

}  // namespace fake_cloud
