// Parses a camera reply of 1 MiB and of 8 MiB (camera-like pairs, one key in ten repeated, a GBK
// piece now and then) with CommandResult::parse, best of ROUNDS each, and prints both times and
// their ratio: parsing grows with the reply, so 8 MiB takes about eight times 1 MiB (the goal is
// within ten times). Also prints what the UI thread still does with the 8 MiB map once a worker
// parsed it: a copy handed on, a few look-ups, and dropping the last copy. Asserts nothing.
//   build/camera_replies_bench [ROUNDS]
#include "zsdk/camera_device/commands/command_result.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

QByteArray reply(qsizetype bytes) {
  QByteArray text;
  text.reserve(bytes + 64);
  for (int i = 0; text.size() < bytes; ++i) {
    if (i % 10 == 9)
      text += "result=" + QByteArray::number(i) + ";";  // repeats: the first one stays
    else if (i % 97 == 0)
      text += "alias" + QByteArray::number(i) + "=\xC4\xE3\xBA\xC3;";
    else
      text += "var key" + QByteArray::number(i) + "=\"value " + QByteArray::number(i * 7) + "\";\r\n";
  }
  return text;
}

double bestParse(const QByteArray &text, int rounds, size_t *pairs) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const OrderedTextMap map = CommandResult::parse(text);
    best = std::min(best, msSince(start));
    *pairs = map.size();
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const QByteArray small = reply(1 << 20), large = reply(8 << 20);
  size_t smallPairs = 0, largePairs = 0;
  const double smallMs = bestParse(small, rounds, &smallPairs);
  const double largeMs = bestParse(large, rounds, &largePairs);
  std::printf("parse 1 MiB: %.1f ms (%zu pairs)\n", smallMs, smallPairs);
  std::printf("parse 8 MiB: %.1f ms (%zu pairs)\n", largeMs, largePairs);
  std::printf("ratio 8 MiB / 1 MiB: %.2f (goal: at most 10)\n", largeMs / smallMs);

  // What stays on the UI thread once the map was parsed elsewhere.
  CommandResult parsed{true, 24785, large, CommandResult::parse(large)};
  auto start = Clock::now();
  std::optional<OrderedTextMap> copy = parsed.getMap();
  const bool found = copy->contains(QStringLiteral("result")) && copy->value(QStringLiteral("key1")).has_value();
  const double handMs = msSince(start);
  parsed = CommandResult{};
  start = Clock::now();
  copy.reset();
  const double dropMs = msSince(start);
  std::printf("UI thread with a parsed 8 MiB reply: hand-over and look-ups %.3f ms%s, last copy dropped %.1f ms\n",
              handMs, found ? "" : " (keys missing!)", dropMs);
  return 0;
}
