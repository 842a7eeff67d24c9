#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The failure of every REST call: the HTTP status (0 when no usable HTTP answer came) and a
// sentence the screens show unchanged. Its text form carries only the status.
class ApiException : public std::exception {
 public:
  ApiException(int status, QString message);

  int status() const { return status_; }
  const QString &message() const { return message_; }
  // "ApiException(" + status + ")"
  QString toString() const;
  const char *what() const noexcept override { return what_.constData(); }

 private:
  int status_;
  QString message_;
  QByteArray what_;
};

// What a screen says of a failed call: an ApiException's sentence, else `otherwise`.
QString failureWords(std::exception_ptr error, const QString &otherwise);
