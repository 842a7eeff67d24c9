// The simulators end with the process that started them, also when it is killed: a test or
// benchmark that dies must not leave servers and cameras behind, holding their addresses.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine_sims.h"

namespace {

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";

// Runs `start` in a child process that then waits to be killed; the simulator's pid, or -1.
pid_t startInChild(const std::function<bool(engine_sims::SimProcess &)> &start, pid_t &child) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  child = fork();
  if (child == 0) {
    close(ends[0]);
    engine_sims::SimProcess sim;
    pid_t pid = start(sim) ? sim.pid() : -1;
    (void)!write(ends[1], &pid, sizeof pid);
    for (;;) pause();
  }
  close(ends[1]);
  pid_t pid = -1;
  if (child < 0 || read(ends[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  close(ends[0]);
  return pid;
}

TEST(SimLifetime, SimulatorsEndWhenTheProcessThatStartedThemIsKilled) {
  ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
  struct Case {
    const char *name;
    std::function<bool(engine_sims::SimProcess &)> start;
  };
  const Case cases[] = {
      {"p2p_server_sim",
       [](engine_sims::SimProcess &p) {
         return engine_sims::startServer(p, TVV_BUILD_DIR "/p2p_server_sim", kConfig, "127.0.0.2");
       }},
      {"camera_sim",
       [](engine_sims::SimProcess &p) {
         return engine_sims::startCamera(p, TVV_BUILD_DIR "/camera_sim", kConfig,
                                         {{"TEST-12345678-ASFNP", "Cam3ra-pw"}}, {"--no-lan"});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = -1;
    const pid_t sim = startInChild(c.start, child);
    ASSERT_GT(child, 0);
    ASSERT_GT(sim, 0) << "did not start";
    const int handle = int(syscall(SYS_pidfd_open, sim, 0));
    ASSERT_GE(handle, 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The pidfd turns readable when the simulator ends.
    pollfd ended{handle, POLLIN, 0};
    const bool gone = poll(&ended, 1, 30000) == 1;
    EXPECT_TRUE(gone) << "still running after the process that started it was killed";
    if (!gone) kill(sim, SIGKILL);
    close(handle);
  }
}

}  // namespace
