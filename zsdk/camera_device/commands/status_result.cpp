/*
 * Turns a login status reply into a StatusResult: one text field per known key, plus the numbered
 * binocular_zoom values as integers.
 */
#include "zsdk/camera_device/commands/status_result.h"

#include <algorithm>

std::optional<long long> parseInteger(const std::optional<QString> &text) {
  if (!text) return std::nullopt;
  bool ok = false;
  // Empty, overflowing or partly numeric text fails: " 42 " gives 42, "12a" gives nothing.
  const long long value = text->trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

StatusResult StatusResult::form(const CommandResult &reply) {
  StatusResult status;
  if (!reply.ok) return status;
  status.ok = true;
  status.map = reply.getMap();
// The member's name is also the reply key, so renaming a field changes which key is read.
#define ZSDK_STATUS_READ(name) status.name = status.map.value(QString::fromUtf8(#name));
  ZSDK_STATUS_FIELDS(ZSDK_STATUS_READ)
#undef ZSDK_STATUS_READ
  if (parseInteger(status.support_binocular.value_or(QString::fromUtf8("0"))).value_or(0) > 0) {
    // No more numbered keys than the reply has pairs, whatever the count says.
    const long long count =
        std::min<long long>(parseInteger(status.binocular_num).value_or(0), static_cast<long long>(status.map.size()));
    // A binocular_num of 2 reads binocular_zoom0 and binocular_zoom1; a negative count reads none.
    for (long long i = 0; i < count; ++i) {
      const auto zoom = parseInteger(status.map.value(QString::fromUtf8("binocular_zoom") + QString::number(i)));
      if (zoom) status.binocularZoom.append(static_cast<int>(*zoom));
    }
  }
  return status;
}
