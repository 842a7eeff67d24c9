// Measures the process-wide pool (submit-to-run latency, throughput of empty tasks) and the log
// core (lines per second written to /dev/null). Prints the machine's core count with each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "threadkit/tovo_thread_pool.h"
#include "zr_log/zr_log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTasks = 100000;
constexpr int kLatencySamples = 20000;
constexpr int kLogLines = 200000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void poolLatency(unsigned cores) {
  auto& pool = TovoThreadPool::getInstance();
  std::vector<double> samples;
  samples.reserve(kLatencySamples);
  // The next task is submitted only after the previous one has finished, so a sample does not
  // include waiting behind this loop's own earlier tasks.
  for (int i = 0; i < kLatencySamples; ++i) {
    const auto submitted = Clock::now();
    Clock::time_point started;
    // The task writes to a local through a reference, so get() must return before started is read
    // or goes out of scope.
    pool.submit(TovoThreadPool::High, "bench-latency", [&started](std::atomic<bool>&) { started = Clock::now(); })
        .get();
    samples.push_back(micros(started - submitted));
  }
  std::sort(samples.begin(), samples.end());
  // Needs sorted samples. The index is cut down to a whole number: with 20000 samples, 0.5 * 19999
  // = 9999.5 picks element 9999 and 0.99 picks 19799.
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  printf(
      "pool submit-to-run latency (%d one at a time, %u cores): median %.1f us, p99 %.1f us, "
      "max %.1f us\n",
      kLatencySamples, cores, at(0.5), at(0.99), samples.back());
}

void poolThroughput(unsigned cores) {
  auto& pool = TovoThreadPool::getInstance();
  std::vector<std::future<void>> futures;
  // Reserved before the clock starts, so regrowing the vector is not timed.
  futures.reserve(kTasks);
  const auto start = Clock::now();
  for (int i = 0; i < kTasks; ++i) {
    futures.push_back(pool.submit(TovoThreadPool::High, "bench-throughput", [](std::atomic<bool>&) {}));
  }
  // Tasks may already be running while later ones are submitted, so the submitting time overlaps
  // the total rather than adding to it.
  const auto queued = Clock::now();
  for (auto& f : futures) f.get();
  const auto done = Clock::now();
  const double seconds = std::chrono::duration<double>(done - start).count();
  printf(
      "pool throughput (%d empty tasks, %u cores): %.0f tasks/s (submitting took %.1f ms, "
      "all done after %.1f ms)\n",
      kTasks, cores, kTasks / seconds, micros(queued - start) / 1000, seconds * 1000);
}

void logLines(unsigned cores, int threads) {
  // Text still buffered here would otherwise be flushed into /dev/null after the redirect.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);

  ZrLogModule* module = zr_log_get_module("bench", "legacy");
  // Whole-number division drops any remainder, which is why the result uses each * threads; 200000
  // lines over 4 threads gives 50000 each.
  const int each = kLogLines / threads;
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([=] {
      for (int i = 0; i < each; ++i) {
        zr_log_printf(module, 0, "P2P", "threadlog_bench", 90, "logLines", "clientPtr:%ld result:%d line %d", 140234L,
                      -3, i);
      }
    });
  }
  for (auto& w : writers) w.join();
  // The time includes starting and joining the writers.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Empties stdio's buffer while descriptor 1 is still /dev/null, so leftover lines don't reach
  // the restored output.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  printf("log lines to /dev/null (%d lines, %d thread%s, %u cores): %.0f lines/s\n", each * threads, threads,
         threads == 1 ? "" : "s", cores, each * threads / seconds);
}

}  // namespace

int main() {
  const unsigned cores = std::thread::hardware_concurrency();
  printf("cores: %u\n", cores);
  poolLatency(cores);
  poolThroughput(cores);
  logLines(cores, 1);
  logLines(cores, 4);
  // _exit does not flush stdio, so buffered results would be lost without this.
  fflush(stdout);
  // The pool lives until the process ends; its workers are not joined.
  _exit(0);
}
