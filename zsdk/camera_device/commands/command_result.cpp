/*
 * Turns the bytes of a reply into an ordered map of keys and values. parse cuts the bytes at each
 * ';', getString2 picks the encoding of each piece on its own, and insert keeps the first of
 * repeated keys. The map copies its shared data only when a change meets other holders, and a
 * large one is freed on a pool thread. getMap parses anew on each call unless parsed is filled.
 */
#include "zsdk/camera_device/commands/command_result.h"

#include <QStringDecoder>
#include <QStringList>
#include <QThreadPool>

#include <iconv.h>

#include <cerrno>

namespace {

// Freeing a large reply's strings takes longer than a frame: a worker does it.
constexpr size_t kFreeAsidePairs = 4096;

}  // namespace

// The custom deleter runs when the last holder goes: 4095 pairs are freed in place, 4096 on the
// global pool, and in place again if there is no pool.
std::shared_ptr<OrderedTextMap::Data> OrderedTextMap::_made(Data data) {
  return std::shared_ptr<Data>(new Data(std::move(data)), [](Data *gone) {
    QThreadPool *pool = gone->pairs.size() >= kFreeAsidePairs ? QThreadPool::globalInstance() : nullptr;
    if (pool)
      pool->start([gone] { delete gone; });
    else
      delete gone;
  });
}

bool OrderedTextMap::insert(const QString &key, const QString &value) {
  if (contains(key)) return false;
  // An empty map has no data until its first insert. Shared data is copied before the change, so
  // the other holders keep what they had.
  if (!data_)
    data_ = _made({});
  else if (data_.use_count() > 1)
    data_ = _made(*data_);
  // The size is read before the append, so it is the new pair's place: 0 for the first key, 1 for
  // the next.
  data_->index.insert(key, data_->pairs.size());
  data_->pairs.emplace_back(key, value);
  return true;
}

std::optional<QString> OrderedTextMap::value(const QString &key) const {
  if (!data_) return std::nullopt;
  const auto it = data_->index.constFind(key);
  if (it == data_->index.cend()) return std::nullopt;
  return data_->pairs[*it].second;
}

bool OrderedTextMap::contains(const QString &key) const { return data_ && data_->index.contains(key); }

const std::vector<std::pair<QString, QString>> &OrderedTextMap::pairs() const {
  static const std::vector<std::pair<QString, QString>> none;
  return data_ ? data_->pairs : none;
}

QString OrderedTextMap::toText() const {
  QStringList items;
  for (const auto &[k, v] : pairs()) items << k + QString::fromUtf8(": ") + v;
  return QLatin1Char('{') + items.join(QString::fromUtf8(", ")) + QLatin1Char('}');
}

// Checks only the lead bytes and the number of continuation bytes after them. The bytes D6 D0
// fail, as D6 asks for one continuation byte and D0 is not one, so getString2 turns to GBK. Empty
// input and a sequence cut at the end fail too.
bool UTF8Check::isUtf8Format(const QByteArray &bytes) {
  if (bytes.isEmpty()) return false;
  int expected = 0;  // bytes still to come in the current sequence
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (expected > 0) {
      if ((b & 0xC0) != 0x80) return false;
      --expected;
      continue;
    }
    if (b < 0x80) continue;
    if (b < 0xC0) return false;
    if (b <= 0xDF)
      expected = 1;
    else if (b <= 0xEF)
      expected = 2;
    else if (b <= 0xF7)
      expected = 3;
    else if (b <= 0xFB)
      expected = 4;
    else if (b <= 0xFD)
      expected = 5;
    else
      expected = 4;  // 0xFE and 0xFF start a five-byte sequence
  }
  return expected == 0;
}

QString decodeGbk(const QByteArray &bytes) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return QString::fromLatin1(bytes);
  QByteArray out;
  QByteArray input = bytes;
  char *in = input.data();
  size_t inLeft = static_cast<size_t>(input.size());
  char buffer[1024];
  const QByteArray replacement = QString(QChar::ReplacementCharacter).toUtf8();
  while (inLeft > 0) {
    char *at = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd, &in, &inLeft, &at, &outLeft);
    out.append(buffer, static_cast<qsizetype>(at - buffer));
    if (rc != static_cast<size_t>(-1)) break;
    // A full buffer is no error: in and inLeft have moved past what was converted, so the next
    // round goes on from there.
    if (errno == E2BIG) continue;
    // A malformed or cut sequence: one replacement character for its first byte.
    out.append(replacement);
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  return QString::fromUtf8(out);
}

QString CommandResult::getString2(const QByteArray &bytes) {
  if (UTF8Check::isUtf8Format(bytes)) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    return decoder(bytes);
  }
  return decodeGbk(bytes);
}

OrderedTextMap CommandResult::getMap() const {
  if (parsed) return *parsed;
  if (!data) return {};
  return parse(*data);
}

OrderedTextMap CommandResult::parse(const QByteArray &reply) {
  OrderedTextMap map;
  if (reply.isEmpty()) return map;
  QByteArray bytes = reply;
  bytes.replace('\r', QByteArray()).replace('\n', QByteArray());
  qsizetype start = 0;
  // The raw bytes can be searched, since the byte of ';' is not part of a multi-byte character in
  // UTF-8 or GBK. Text after the last ';' is not read.
  for (qsizetype semi = bytes.indexOf(';'); semi >= 0; start = semi + 1, semi = bytes.indexOf(';', start)) {
    if (semi == start) continue;
    const QString piece = getString2(bytes.mid(start, semi - start));
    if (!piece.contains(QLatin1Char('='))) continue;
    const QStringList parts = piece.split(QLatin1Char('='));
    if (parts.size() < 2) continue;
    const QString key = parts[0].trimmed().remove(QString::fromUtf8("var "));
    QString value;
    // Other values lose all their quotes. Here "{"a":1}" becomes {"a":1}, with the inner quotes
    // kept.
    if (key == QLatin1String("AiCfg")) {
      // A quoted JSON text: only the outer quotes go.
      value = parts[1].trimmed();
      const qsizetype first = value.indexOf(QLatin1Char('"'));
      if (first >= 0) value.remove(first, 1);
      const qsizetype last = value.lastIndexOf(QLatin1Char('"'));
      if (last >= 0) value.truncate(last);
      value = value.trimmed();
    } else {
      value = parts[1].trimmed().remove(QLatin1Char('"'));
    }
    map.insert(key, value);
  }
  return map;
}
