/*
 * Holds a password in a heap buffer of its own, so that the memory can be overwritten before it is
 * freed. Destruction and move assignment both go through wipe(), and a null buffer marks a secret
 * that was wiped or moved from.
 */
#include "core/secret.h"

#include <QDebug>
#include <QJsonValue>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace {

constexpr char kRedacted[] = "<redacted>";

// A plain memset may be dropped by the optimiser because the buffer is freed right after.
void _scrub(char16_t *text, int length) {
  // The extra unit covers the terminator, so the whole allocation is cleared.
  if (text) explicit_bzero(text, sizeof(char16_t) * (static_cast<size_t>(length) + 1));
}

}  // namespace

Secret::Secret(const QString &text) : _length(static_cast<int>(text.size())) {
  _text = new char16_t[static_cast<size_t>(_length) + 1];
  std::memcpy(_text, text.utf16(), sizeof(char16_t) * static_cast<size_t>(_length));
  _text[_length] = 0;
}

Secret::~Secret() { wipe(); }

Secret::Secret(Secret &&other) noexcept
    : _text(std::exchange(other._text, nullptr)), _length(std::exchange(other._length, 0)) {}

Secret &Secret::operator=(Secret &&other) noexcept {
  if (this != &other) {
    // The old password must be scrubbed before the pointer is replaced, or its buffer would leak
    // with the text still in it.
    wipe();
    _text = std::exchange(other._text, nullptr);
    _length = std::exchange(other._length, 0);
  }
  return *this;
}

QString Secret::reveal() const {
  // An empty password does not throw: its buffer still holds the terminator, so the pointer is not
  // null.
  if (!_text) throw std::logic_error("secret disposed");
  return QString::fromUtf16(_text, _length);
}

int Secret::length() const { return _text ? _length : 0; }

// Scrubbing comes first because it needs both the pointer and the length. A repeated call finds
// null and changes nothing.
void Secret::wipe() {
  _scrub(_text, _length);
  delete[] _text;
  _text = nullptr;
  _length = 0;
}

QString Secret::toString() const { return QString::fromLatin1(kRedacted); }

QJsonValue Secret::toJson() const { return QJsonValue(QString::fromLatin1(kRedacted)); }

QDebug operator<<(QDebug debug, const Secret &) {
  QDebugStateSaver saver(debug);
  debug.noquote() << kRedacted;
  return debug;
}

std::ostream &operator<<(std::ostream &out, const Secret &) { return out << kRedacted; }
