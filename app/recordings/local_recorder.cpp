#include "app/recordings/local_recorder.h"

#include <QRegularExpression>

namespace {

QString _clean(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text)
    out.append(c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c) ? QLatin1Char(' ') : c);
  out = out.simplified();
  qsizetype end = out.size();
  while (end > 0 && (out[end - 1] == QLatin1Char('.') || out[end - 1] == QLatin1Char(' ')))
    --end;
  return out.left(end);
}

QString _two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString safeName(const QString &name, const QString &fallback) {
  const QString cleaned = _clean(name);
  if (!cleaned.isEmpty())
    return cleaned;
  // The serial comes from the cloud too: it must not lead out of the camera's folder either.
  const QString cleanedFallback = _clean(fallback);
  return cleanedFallback.isEmpty() ? QStringLiteral("_") : cleanedFallback;
}

QString _stamp(const QDateTime &time) {
  const QDate date = time.date();
  const QTime clock = time.time();
  return QString::number(date.year()) + QLatin1Char('-') + _two(date.month()) + QLatin1Char('-') +
         _two(date.day()) + QLatin1Char(' ') + _two(clock.hour()) + QLatin1Char('.') +
         _two(clock.minute()) + QLatin1Char('.') + _two(clock.second());
}

std::optional<QDateTime> stampOf(const QString &fileName) {
  static const QRegularExpression pattern(QStringLiteral(
      R"((\d{4})-(\d{2})-(\d{2}) (\d{2})\.(\d{2})\.(\d{2})(?: \(\d+\))?\.(?:mp4|ts)$)"));
  const QRegularExpressionMatch match = pattern.match(fileName);
  if (!match.hasMatch())
    return std::nullopt;
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
  if (!date.isValid() || !time.isValid())
    return std::nullopt;
  return QDateTime(date, time);
}
