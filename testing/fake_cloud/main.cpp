// fake_cloud --port PORT --seed FILE [--files DIR] [--tls-port PORT --tls-cert FILE --tls-key FILE]
// A cloud REST API of our own on 127.0.0.1 for tests and the demo. Its first line on standard
// output is "listening on http://127.0.0.1:PORT"; with --tls-port the second is
// "listening on https://127.0.0.1:PORT" (every route over HTTPS too). --files serves
// GET /files/<path> from DIR. Ends on SIGTERM or SIGINT, or when the process
// that started it ends.
#include "server.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <thread>

namespace {

int _usage(const char *message) {
  std::fprintf(
      stderr,
      "fake_cloud: %s\nusage: fake_cloud --port PORT --seed FILE [--files DIR] [--tls-port PORT --tls-cert FILE --tls-key FILE]\n",
      message);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0, tlsPort = -1;
  std::string seedPath, filesDir, tlsCert, tlsKey;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--seed" || arg == "--files" || arg == "--tls-port" || arg == "--tls-cert" ||
         arg == "--tls-key") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--seed" || arg == "--files" || arg == "--tls-cert" || arg == "--tls-key") {
        (arg == "--seed" ? seedPath : arg == "--files" ? filesDir : arg == "--tls-cert" ? tlsCert : tlsKey) = value;
        continue;
      }
      int number = 0;
      try {
        number = std::stoi(value);
      } catch (...) {
        return _usage("the port is not a number");
      }
      if (number < 0 || number > 65535) return _usage("the port is out of range");
      (arg == "--port" ? port : tlsPort) = number;
    } else {
      return _usage(("unknown argument " + arg).c_str());
    }
  }

  nlohmann::json seed = nlohmann::json::object();
  if (!seedPath.empty()) {
    std::ifstream file(seedPath);
    if (!file) return _usage(("cannot read the seed " + seedPath).c_str());
    seed = nlohmann::json::parse(file, nullptr, false);
    if (seed.is_discarded() || !seed.is_object()) return _usage("the seed is not a JSON object");
  }

  // Tests start us as a child: never outlive them.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (tlsPort >= 0 && (tlsCert.empty() || tlsKey.empty())) return _usage("--tls-port needs --tls-cert and --tls-key");

  fake_cloud::Server server(std::move(seed));
  if (!filesDir.empty()) server.serveFiles(filesDir);
  const int bound = server.bind(port);
  if (bound <= 0) {
    std::fprintf(stderr, "fake_cloud: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  int tlsBound = -1;
  if (tlsPort >= 0) {
    tlsBound = server.bindTls(tlsPort, tlsCert, tlsKey);
    if (tlsBound <= 0) {
      std::fprintf(stderr, "fake_cloud: cannot serve HTTPS on 127.0.0.1:%d with %s and %s\n", tlsPort, tlsCert.c_str(),
                   tlsKey.c_str());
      return 1;
    }
  }
  std::printf("listening on http://127.0.0.1:%d\n", bound);
  if (tlsBound > 0) std::printf("listening on https://127.0.0.1:%d\n", tlsBound);
  std::fflush(stdout);

  std::thread stopper([&server, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  });
  server.run();
  // run() also ends when listening fails; let the stopper go in that case.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
