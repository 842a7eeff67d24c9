#pragma once
// fake_cloud on loopback for the network-source tests: started with --files (and HTTPS with the
// run-time test certificates), its control interface through httplib, stopped with the object.
#include "test_certs.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace cloud {

inline const std::string kCloudExe = TVV_BUILD_DIR "/fake_cloud";

// A folder in /tmp removed with the object.
struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/network_source.XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string at(const std::string &name) const { return path + "/" + name; }
};

class Cloud {
 public:
  ~Cloud() { stop(); }

  // fake_cloud serving `filesDir`; with `cert` and `key` also HTTPS; on `port` when given.
  bool start(const std::string &filesDir, const std::string &cert = "", const std::string &key = "", int port = 0) {
    std::vector<std::string> args = {kCloudExe, "--port", std::to_string(port), "--files", filesDir};
    if (!cert.empty()) args.insert(args.end(), {"--tls-port", "0", "--tls-cert", cert, "--tls-key", key});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string line;
    while (readLine(line)) {
      if (line.rfind("listening on http://127.0.0.1:", 0) == 0)
        port_ = std::atoi(line.c_str() + 30);
      else if (line.rfind("listening on https://127.0.0.1:", 0) == 0)
        tlsPort_ = std::atoi(line.c_str() + 31);
      if (port_ > 0 && (cert.empty() || tlsPort_ > 0)) return true;
    }
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  std::string http(const std::string &file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + file;
  }
  // mbedtls matches names only against DNS entries: the host name, not the address.
  std::string https(const std::string &file) const {
    return "https://localhost:" + std::to_string(tlsPort_) + "/files/" + file;
  }
  int port() const { return port_; }

  // The next replies of GET `path` (fields of fake_cloud's scripted replies).
  bool script(const std::string &path, const nlohmann::json &replies) {
    httplib::Client client("127.0.0.1", port_);
    nlohmann::json body = {{"method", "GET"}, {"path", path}, {"replies", replies}};
    auto r = client.Post("/__control/script", body.dump(), "application/json");
    return r && r->status == 200;
  }

  nlohmann::json requests() const {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Get("/__control/requests");
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

 private:
  bool readLine(std::string &line) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line.push_back(c);
    }
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0, tlsPort_ = 0;
};

}  // namespace cloud
