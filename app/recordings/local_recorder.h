#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The name of a camera made safe for a folder or file name: characters a file name cannot hold
// and control characters become blanks, white space runs become one blank, trailing dots and
// blanks go. An empty result gives `fallback`, cleaned the same way ("_" when that is empty too).
QString safeName(const QString &name, const QString &fallback);

// The stamp of recordings, copies and saved clips: "2026-01-05 14.03.09" of the time's own fields.
QString _stamp(const QDateTime &time);

// The local time a file name's stamp gives (" (2)" before the ".mp4" or ".ts" allowed), or none.
std::optional<QDateTime> stampOf(const QString &fileName);
