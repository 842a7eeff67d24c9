// The card stream server's outside bytes: a request head from the player and a playlist from the
// relay. The input up to its first NUL is the head, the rest the playlist (and the answer's body).
#include "app/recordings/card_stream_http.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  const qsizetype split = input.indexOf('\0');
  const QByteArray head = split < 0 ? input : input.left(split);
  const QByteArray rest = split < 0 ? QByteArray() : input.mid(split + 1);

  const CardAsk ask = cardAskOf(head);
  if (ask.last && (!ask.first || *ask.last < *ask.first)) __builtin_trap();

  // The answer says the length of what it carries, whatever range was asked.
  const QByteArray whole = cardResponse(CardAnswer{200, "video/mp2t", rest}, ask);
  const qsizetype end = whole.indexOf("\r\n\r\n");
  if (end < 0) __builtin_trap();
  const qsizetype at = whole.indexOf("Content-Length: ");
  if (at < 0 || at > end) __builtin_trap();
  const qsizetype length = whole.mid(at + 16, whole.indexOf("\r\n", at) - at - 16).toLongLong();
  if (length != whole.size() - end - 4 || length > rest.size()) __builtin_trap();

  // Every piece line comes out as a name the server can take back to a piece.
  CardPieces pieces;
  const QByteArray out = pieces.rewrite(QUrl(QStringLiteral("http://127.0.0.1:8/card/a/index.m3u8")), rest);
  for (const QByteArray& line : out.split('\n')) {
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (!pieces.piece(line)) __builtin_trap();
  }
  return 0;
}
