/*
 * Turns each log call into one text line and hands it to the installed sink, or to standard output
 * when there is none. file() takes the time and line() joins it with the call site, which the name
 * helpers cut down to short forms. Formatting runs outside the lock; the mutex covers only the
 * sink and the write, so lines from several threads stay whole.
 */
#include "zsdk/zr_log/zr_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

std::mutex &_sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

ZRLog::Sink &_sink() {
  static ZRLog::Sink sink;
  return sink;
}

std::string _zeros(long value, int width) {
  std::string text = std::to_string(value);
  // Pads but never cuts: 4120 at width 6 becomes "004120", while a longer number is kept in full.
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
  return text;
}

std::string _trim(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string ZRLog::dateString(const std::tm &local, long micros) {
  return _zeros(local.tm_year + 1900, 4) + "-" + _zeros(local.tm_mon + 1, 2) + "-" + _zeros(local.tm_mday, 2) + " " +
         _zeros(local.tm_hour, 2) + ":" + _zeros(local.tm_min, 2) + ":" + _zeros(local.tm_sec, 2) + "." +
         _zeros(micros, 6);
}

std::string ZRLog::functionName(const char *signature) {
  std::string text = signature ? signature : "";
  // The parameters go first, so that a "::" or a blank inside them is not taken for part of the
  // name. Without a parenthesis the whole text is kept.
  text = _trim(text.substr(0, text.find('(')));
  // The last name of a qualified name, after any return type.
  const size_t colons = text.rfind("::");
  if (colons != std::string::npos) text = text.substr(colons + 2);
  // Needed for a free function: "void run(int)" has no "::", so the return type is dropped here
  // and "run" remains.
  const size_t blank = text.rfind(' ');
  if (blank != std::string::npos) text = text.substr(blank + 1);
  return text.empty() ? "Unknown" : text;
}

std::string ZRLog::fileName(const char *path) {
  std::string text = path ? path : "";
  const size_t slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  return text.empty() ? "Unknown" : text;
}

std::string ZRLog::line(const std::string &date, const LogWhere &where, const QString &message) {
  return date + " [ FILE] [" + fileName(where.file_name()) + ":" + std::to_string(where.line()) + "] " +
         functionName(where.function_name()) + " :[P2P] " + message.toStdString();
}

void ZRLog::file(const QString &message, LogWhere where) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::string text = line(dateString(local, micros), where, message);
  std::lock_guard<std::mutex> lock(_sinkMutex());
  // The sink runs with the mutex held, so it must not call file() or setSink() itself: the mutex
  // is not recursive.
  if (_sink()) {
    _sink()(text);
    return;
  }
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void ZRLog::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(_sinkMutex());
  _sink() = std::move(sink);
}
