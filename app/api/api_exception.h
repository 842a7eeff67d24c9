#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The failure of every REST call: the HTTP status (0 when no usable HTTP answer came) and a
// sentence the screens show unchanged. Its text form carries only the status.
class ApiException : public std::exception {
 public:
  ApiException(int status, QString message);

  int status() const { return _status; }
  const QString &message() const { return _message; }
  // "ApiException(" + status + ")"
  QString toString() const;
  const char *what() const noexcept override { return _what.constData(); }

 private:
  int _status;
  QString _message;
  QByteArray _what;
};

// What a screen says of a failed call: an ApiException's sentence, else `otherwise`.
QString failureWords(std::exception_ptr error, const QString &otherwise);
