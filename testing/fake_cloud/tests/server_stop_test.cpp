// The server in this process: a stop is never lost, whenever it comes.
#include "server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// A test may stop the process as soon as it says it listens, before the listen loop runs.
TEST(FakeCloudServer, AStopBeforeTheRunEndsIt) {
  fake_cloud::Server server(nlohmann::json::object());
  ASSERT_GT(server.bind(0), 0);
  server.stop();
  auto run = std::async(std::launch::async, [&] { server.run(); });
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) server.stop();  // the loop runs by now: this one ends it
  EXPECT_TRUE(ended) << "the stop that came before the run was lost";
}

}  // namespace
