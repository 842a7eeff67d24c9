#pragma once
// The bytes the card stream server reads and writes: the player's request head (loopback, but
// still anyone's bytes), the relay's playlist it passes on with local piece names, and the answer
// it sends back. Kept apart from the sockets so that each can be fed anything.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QUrl>

#include <optional>

// What the player asked for.
struct CardAsk {
  QByteArray method{};  // empty: the first line is not a request line
  QByteArray target{};
  std::optional<qint64> first{};  // a "Range" of bytes from here
  std::optional<qint64> last{};
};

CardAsk cardAskOf(const QByteArray& head);

struct CardAnswer {
  int status = 0;
  QByteArray type{};
  QByteArray body{};
};

// The whole HTTP answer to `ask`: a range of a 200 becomes 206 (or 416 past the end); any status
// but 200 and 206 goes without a body.
QByteArray cardResponse(CardAnswer answer, const CardAsk& ask);

// The pieces of one stretch: the relay's playlist with each piece named by its number here.
class CardPieces {
 public:
  // `body` with each piece line replaced by "<number>.ts" (resolved against `playlist`); a piece
  // seen before keeps its number.
  QByteArray rewrite(const QUrl& playlist, const QByteArray& body);
  // The piece behind a name the player asks for ("<number>.ts"); none for any other name.
  std::optional<QUrl> piece(const QByteArray& name) const;
  void clear();

 private:
  QList<QUrl> pieces_;
  QHash<QString, qsizetype> numbers_;
};
