/*
 * Names a failure by its type: the exception is rethrown here only so that its dynamic type can be
 * read.
 */
#include "core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

QString _demangled(const std::type_info &type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return QString::fromLatin1(status == 0 && name ? name.get() : type.name());
}

}  // namespace

QString failureName(const std::exception_ptr &failure) {
  if (!failure) return QStringLiteral("none");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    return _demangled(typeid(e));
  } catch (...) {
    // A thrown value outside std::exception, such as an int, is caught without an object, so the
    // C++ ABI supplies its type.
    const std::type_info *type = abi::__cxa_current_exception_type();
    return type ? _demangled(*type) : QStringLiteral("unknown");
  }
}
