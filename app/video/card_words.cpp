/*
 * Turns the camera's text values into short phrases for display. Both functions read their numbers
 * through integer(), which treats a missing key and unreadable text alike, and cardWords() tests
 * its rules in a fixed order, the first match deciding.
 */
#include "app/video/card_words.h"

#include <algorithm>
#include <cmath>

#include "app/ui/one_decimal.h"

namespace {

std::optional<qint64> integer(const CameraInfo& info, const QString& key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  bool ok = false;
  const qint64 value = it.value().trimmed().toLongLong(&ok);
  return ok ? std::optional<qint64>(value) : std::nullopt;
}

QString sizeWords(qint64 mb) {
  if (mb < 1024) return QString::number(mb) + QStringLiteral(" MB");
  const double gb = double(mb) / 1024.0;
  // 10239 MB gives "10.0 GB", 10240 MB gives "10 GB".
  return (mb < 10240 ? ui::oneDecimal(gb) : ui::wholeNumber(gb)) + QStringLiteral(" GB");
}

}  // namespace

std::optional<QString> cardWords(const CameraInfo& info) {
  const std::optional<qint64> status = integer(info, QStringLiteral("card"));
  const qint64 total = integer(info, QStringLiteral("cardTotalMb")).value_or(0);
  const qint64 free = integer(info, QStringLiteral("cardFreeMb")).value_or(0);
  if (!status && total == 0) return std::nullopt;
  // Comes before the test for 3 and 5, so those read as no card at 64 MB or less. With status 4
  // returning below, it also keeps a zero total away from the division.
  if (total <= 64 && status != 4) return QStringLiteral("No card");
  if (status == 3 || status == 5) return QStringLiteral("Needs formatting");
  if (status == 4) return QStringLiteral("Being formatted");
  // Free space above the total would go negative: 1000 MB with 2000 free gives -100, held at 0.
  const double used = std::clamp(double(total - free) * 100.0 / double(total), 0.0, 100.0);
  return (status == 2 ? QStringLiteral("Recording") : QStringLiteral("In place")) + QStringLiteral(" · ") +
         sizeWords(total) + QStringLiteral(" · ") + ui::wholeNumber(used) + QStringLiteral("% used");
}

std::optional<QString> batteryWords(const CameraInfo& info) {
  const std::optional<qint64> level = integer(info, QStringLiteral("battery"));
  if (!level || *level < 0 || *level > 100) return std::nullopt;
  return QString::number(*level) + (info.value(QStringLiteral("charging")) == QLatin1String("1")
                                        ? QStringLiteral("% · charging")
                                        : QStringLiteral("%"));
}
