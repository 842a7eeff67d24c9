/*
 * Builds the exception failed calls throw and chooses a screen's words for it.
 */
#include "app/api/api_exception.h"

// _status is declared before _what, so toString() reads a set value.
ApiException::ApiException(int status, QString message)
    : _status(status), _message(std::move(message)), _what(toString().toUtf8()) {}

QString ApiException::toString() const { return QStringLiteral("ApiException(%1)").arg(_status); }

QString failureWords(std::exception_ptr error, const QString &otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException &e) {
    return e.message();
  } catch (...) {
    return otherwise;
  }
}
