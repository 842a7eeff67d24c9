#pragma once
// Cameras of the test deployment numbered from 1: device ids with their check codes, names and
// passwords, for benchmarks that put many simulated cameras on one account.
#include <cstdio>
#include <string>
#include <vector>

#include "live_station.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "sim_signal.h"

namespace live_station {

inline std::vector<SimCamera> numberedCameras(int count) {
  sim::Deployment deployment;
  std::string error;
  std::vector<SimCamera> out;
  if (!sim::loadDeployment(kDeployment, deployment, error)) return out;
  for (int i = 0; i < count; ++i) {
    char first[16];
    std::snprintf(first, sizeof first, "TEST%08u", 40000000u + unsigned(i));
    char code[6] = {};
    qv_did_code(deployment.km, deployment.key.app, first, code);
    out.push_back({QString("TEST-%1-%2").arg(first + 4).arg(code), QString("Camera %1").arg(i + 1),
                   QString("bench-pw-%1").arg(i + 1)});
  }
  return out;
}

}  // namespace live_station
