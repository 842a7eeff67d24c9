#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The stores' file format: one JSON object of texts, keys in insertion order, compact, text beyond
// ASCII written as UTF-8. Qt's JSON object sorts its keys, so order is kept here.
using TextEntries = QList<QPair<QString, QString>>;

QByteArray encodeTextMap(const TextEntries &entries);
// The text entries of a JSON object in file order; entries whose value is not a text are dropped.
// Anything else (not UTF-8, not JSON, not an object) gives no entries.
TextEntries decodeTextMap(const QByteArray &bytes);
