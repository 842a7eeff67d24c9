/*
 * Writes text pairs as a compact JSON object and reads them back in file order. Decoding uses the
 * bytes twice: Qt's parser validates them and supplies the values, and a small scan supplies the
 * order of the keys. The scan checks nothing itself, so it must run only after the parser has
 * accepted the bytes.
 */
#include "app/platform/text_map_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringDecoder>

namespace {

void _appendQuoted(QByteArray &out, const QString &text) {
  static const char hex[] = "0123456789abcdef";
  out.append('"');
  for (const char c : text.toUtf8()) {
    // char may be signed: the UTF-8 byte 0xC3 would then be negative, count as below 0x20 and be
    // escaped as a control character.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (u < 0x20) {
          out.append("\\u00");
          out.append(hex[u >> 4]);
          out.append(hex[u & 0xf]);
        } else {
          out.append(c);
        }
    }
  }
  out.append('"');
}

// The raw key tokens of the top-level object, in file order. The bytes are already known to be
// a valid JSON object.
QList<QByteArray> _topLevelKeyTokens(const QByteArray &bytes) {
  QList<QByteArray> keys;
  int depth = 0;
  bool expectKey = false;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '"') {
      const qsizetype start = i;
      for (++i; i < bytes.size() && bytes[i] != '"'; ++i) {
        // Step over the escaped byte, so that \" does not end the string.
        if (bytes[i] == '\\') ++i;
      }
      // In {"a":["b"],"c":"d"} this keeps "a" and "c": "b" sits at depth 2, and no comma comes
      // between "c" and "d".
      if (depth == 1 && expectKey) keys.append(bytes.mid(start, i - start + 1));
      expectKey = false;
    } else if (c == '{' || c == '[') {
      ++depth;
      expectKey = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    }
  }
  return keys;
}

}  // namespace

QByteArray encodeTextMap(const TextEntries &entries) {
  QByteArray out("{");
  bool first = true;
  for (const auto &[key, value] : entries) {
    if (!first) out.append(',');
    first = false;
    _appendQuoted(out, key);
    out.append(':');
    _appendQuoted(out, value);
  }
  out.append('}');
  return out;
}

TextEntries decodeTextMap(const QByteArray &bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)QString(utf8.decode(bytes));
  // The decoder works lazily, so the error flag counts only after the conversion to QString above.
  if (utf8.hasError()) return {};
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
  const QJsonObject object = document.object();
  TextEntries entries;
  QSet<QString> seen;
  for (const QByteArray &token : _topLevelKeyTokens(bytes)) {
    // A Qt JSON document is an array or an object, hence the brackets. Parsing also undoes
    // escapes, so that the key matches the object's.
    const QString key = QJsonDocument::fromJson("[" + token + "]").array().at(0).toString();
    // A repeated key keeps its first place and appears once, with the one value the object holds.
    if (seen.contains(key)) continue;
    seen.insert(key);
    const QJsonValue value = object.value(key);
    if (value.isString()) entries.append({key, value.toString()});
  }
  return entries;
}
