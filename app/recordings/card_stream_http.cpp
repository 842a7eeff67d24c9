/*
 * Parses a request head into a CardAsk, builds the bytes of an answer, and trades the relay's
 * piece addresses for local numbers and back. CardPieces gives out the numbers while rewrite
 * passes a playlist on, and piece looks them up later, so a piece can be found only after a
 * playlist naming it was rewritten.
 */
#include "app/recordings/card_stream_http.h"

#include <algorithm>

namespace {

QByteArray reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

}  // namespace

// "GET /ab/3.ts HTTP/1.1" with "Range: bytes=100-" gives first 100 and no last. A first line
// without exactly three words leaves the method empty, which the server answers with 400.
CardAsk cardAskOf(const QByteArray& head) {
  const QList<QByteArray> lines = head.split('\n');
  const QList<QByteArray> words = lines.value(0).trimmed().split(' ');
  CardAsk ask;
  if (words.size() != 3) return ask;
  ask.method = words[0];
  ask.target = words[1];
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    if (!line.toLower().startsWith("range:")) continue;
    const QByteArray value = line.mid(6).trimmed();
    if (!value.startsWith("bytes=")) continue;
    const QList<QByteArray> ends = value.mid(6).split('-');
    bool firstOk = false;
    bool lastOk = false;
    const qint64 first = ends.value(0).toLongLong(&firstOk);
    const qint64 last = ends.value(1).toLongLong(&lastOk);
    // A range counting from the end, such as "bytes=-500", has no first number and is skipped, so
    // the whole body is sent.
    if (ends.size() != 2 || !firstOk || first < 0) continue;
    ask.first = first;
    ask.last = lastOk && last >= first ? std::optional<qint64>(last) : std::nullopt;
  }
  return ask;
}

QByteArray cardResponse(CardAnswer answer, const CardAsk& ask) {
  QByteArray range;
  // Only a start above 0 is cut out; a range from 0 gets the whole body as a plain 200.
  if (answer.status == 200 && ask.first && *ask.first > 0) {
    const qint64 size = answer.body.size();
    if (*ask.first >= size) {
      answer = CardAnswer{416, {}, {}};
      range = "bytes */" + QByteArray::number(size);
    } else {
      // For 1000 bytes and "bytes=200-5000" last becomes 999, and 800 bytes go out as "bytes
      // 200-999/1000".
      const qint64 last = std::min(ask.last.value_or(size - 1), size - 1);
      range =
          "bytes " + QByteArray::number(*ask.first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(size);
      answer.status = 206;
      answer.body = answer.body.mid(*ask.first, last - *ask.first + 1);
    }
  }
  if (answer.status != 200 && answer.status != 206) answer.body.clear();
  QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonOf(answer.status) + "\r\n";
  if (!answer.type.isEmpty()) head += "Content-Type: " + answer.type + "\r\n";
  if (!range.isEmpty()) head += "Content-Range: " + range + "\r\n";
  // Measured after the body was cut or cleared, so the length matches what follows.
  head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + answer.body;
}

QByteArray CardPieces::rewrite(const QUrl& playlist, const QByteArray& body) {
  QByteArray out;
  for (const QByteArray& line : body.split('\n')) {
    const QByteArray text = line.trimmed();
    if (text.isEmpty()) continue;
    if (text.startsWith('#')) {
      out += text + '\n';
      continue;
    }
    const QUrl piece = playlist.resolved(QUrl(QString::fromUtf8(text)));
    const QString key = piece.toString();
    auto found = numbers_.constFind(key);
    if (found == numbers_.constEnd()) {
      // The list's size before the append is the index the new piece is about to get.
      found = numbers_.insert(key, pieces_.size());
      pieces_.append(piece);
    }
    out += QByteArray::number(*found) + ".ts\n";
  }
  return out;
}

std::optional<QUrl> CardPieces::piece(const QByteArray& name) const {
  if (!name.endsWith(".ts")) return std::nullopt;
  bool isNumber = false;
  const qsizetype number = name.chopped(3).toLongLong(&isNumber);
  if (!isNumber || number < 0 || number >= pieces_.size()) return std::nullopt;
  return pieces_[number];
}

void CardPieces::clear() {
  // Both go together, since the hash's numbers are indexes into the list.
  pieces_.clear();
  numbers_.clear();
}
