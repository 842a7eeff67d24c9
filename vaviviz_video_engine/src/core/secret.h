#pragma once

#include <QString>

#include <iosfwd>

class QDebug;
class QJsonValue;

// One camera password on its way from the account to the engine. It prints and serialises as
// "<redacted>" whatever it holds, so logging a command never shows the password. Copies are
// explicit (`Secret(other.reveal())`): every holder wipes its own.
class Secret {
 public:
  explicit Secret(const QString &text);
  ~Secret();
  Secret(Secret &&other) noexcept;
  Secret &operator=(Secret &&other) noexcept;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  // The password; throws std::logic_error("secret disposed") once wiped.
  QString reveal() const;
  // Length of the text in UTF-16 code units, 0 once wiped.
  int length() const;
  // Overwrites and forgets the text.
  void wipe();

  QString toString() const;
  QJsonValue toJson() const;

 private:
  char16_t *_text = nullptr;  // owned, zero-terminated; null once wiped
  int _length = 0;
};

QDebug operator<<(QDebug debug, const Secret &secret);
std::ostream &operator<<(std::ostream &out, const Secret &secret);
