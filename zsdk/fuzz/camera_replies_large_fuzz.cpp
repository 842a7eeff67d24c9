// A large camera reply built from the input: its text followed by ";" and repeated until the reply
// passes 256 KiB (the size parsed off the UI thread; byte 0 picks how far past, up to 512 KiB),
// parsed as one reply. Repeats
// of a key keep their first value, so the large reply's map must equal the map of one copy, pair
// for pair and in order; every key is found again with its own value. Also the status form.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "zsdk/camera_device/commands/command_result.h"
#include "zsdk/camera_device/commands/status_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const qsizetype target = (qsizetype(1) << 18) + qsizetype(data[0]) * 1024;
  const QByteArray once = QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)) + ';';
  QByteArray large;
  large.reserve(target + once.size());
  while (large.size() < target) large += once;

  const OrderedTextMap one = CommandResult::parse(once);
  const OrderedTextMap map = CommandResult::parse(large);
  if (!(map.pairs() == one.pairs())) std::abort();
  for (const auto& [key, value] : map.pairs())
    if (map.value(key) != value) std::abort();
  // A copy taken before a change keeps its pairs.
  const QString extra = QStringLiteral("\x01 not a camera key");
  const bool had = map.contains(extra);
  OrderedTextMap copy = map;
  const bool added = copy.insert(extra, QString());
  if (added == had || map.contains(extra) != had || copy.size() != map.size() + (added ? 1 : 0)) std::abort();

  const StatusResult status = StatusResult::form(CommandResult{true, 24577, large, map});
  if (!status.ok || status.map.size() != map.size() || status.result != map.value(QStringLiteral("result")))
    std::abort();
  return 0;
}
