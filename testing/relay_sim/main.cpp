// relay_sim: a simulated relay server on one loopback address (see testing/README.md).
//   relay_sim --engine-config FILE [--address IP] [--device IP:PORT] [--check-port] [--bfb N]
//             [--sons A,B,..] [--rver N] [--login normal|split|joined|zero] [--log FILE]
// The first line on stdout is "listening relay IP". Standard input takes commands, one a line:
// "drop" closes every TCP connection of the app side, "quit" stops the relay; so do SIGTERM and
// SIGINT. The end of standard input ends only the commands.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "relay_sim.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage(const std::string& why) {
  std::fprintf(stderr,
               "relay_sim: %s\nusage: relay_sim --engine-config FILE [--address IP] [--device IP:PORT] "
               "[--check-port] [--bfb N] [--sons A,B,..] [--rver N] [--login normal|split|joined|zero] "
               "[--log FILE]\n",
               why.c_str());
  return 2;
}

bool number(const char* text, unsigned long high, unsigned long& out) {
  char* end = nullptr;
  out = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  relaysim::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--check-port") {
      opt.checkPort = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const char* value = argv[++i];
    unsigned long n = 0;
    if (arg == "--engine-config") {
      opt.engineConfig = value;
    } else if (arg == "--address") {
      in_addr a{};
      if (inet_pton(AF_INET, value, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        return usage("the address must be a loopback IPv4 address");
      opt.address = value;
    } else if (arg == "--device") {
      opt.device = value;
    } else if (arg == "--bfb") {
      if (!number(value, 255, n)) return usage("--bfb takes 0 to 255");
      opt.bfb = uint8_t(n);
    } else if (arg == "--rver") {
      if (!number(value, 0xFFFFFFFFul, n)) return usage("--rver takes a 32-bit number");
      opt.rver = uint32_t(n);
    } else if (arg == "--sons") {
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        in_addr a{};
        if (inet_pton(AF_INET, item.c_str(), &a) != 1) return usage("--sons takes IPv4 addresses");
        std::array<uint8_t, 4> ip;
        std::memcpy(ip.data(), &a.s_addr, 4);
        opt.sons.push_back(ip);
      }
    } else if (arg == "--login") {
      if (!relaysim::parseLoginAnswer(value, opt.login)) return usage("--login takes normal, split, joined or zero");
    } else if (arg == "--log") {
      opt.logPath = value;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (opt.engineConfig.empty()) return usage("--engine-config is required");
  relaysim::RelaySim relay;
  std::string error;
  if (!relay.start(opt, error)) {
    std::fprintf(stderr, "relay_sim: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("listening relay %s\n", opt.address.c_str());
  std::fflush(stdout);
  std::thread([&relay] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "drop") relay.dropTcp();
      if (line == "quit") g_stop = 1;
    }
  }).detach();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  relay.stop();
  return 0;
}
