#pragma once
// What the simulators tell the fake cloud, as a real deployment's cloud hears it from its
// servers and cameras: one JSON POST to the cloud on 127.0.0.1.
#include <string>

namespace sim {

// The port of a loopback origin "http://127.0.0.1:PORT", or 0 when `origin` is not one.
int cloudPort(const std::string &origin);

// POSTs `body` (JSON) to `path`; the reply's HTTP status, or 0 when no reply came (2 s at most
// for each step).
int postToCloud(int port, const std::string &path, const std::string &body);

}  // namespace sim
