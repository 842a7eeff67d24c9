#pragma once
// The device SDK's log facade: one console line per message, stamped with the local time (to the
// microsecond), the caller's file, line and function, and the tag "P2P".
#include "zsdk/zr_log/log_where.h"

#include <QString>

#include <ctime>
#include <functional>
#include <string>

class ZRLog {
 public:
  static void file(const QString &message, LogWhere where = LogWhere::current());

  // "2026-01-02 09:05:03.004120": `micros` is the fraction of the second in microseconds.
  static std::string dateString(const std::tm &local, long micros);
  // The method's own name of a compiler function signature ("connect" for
  // "QCoro::Task<X> CameraDevice::connect()"); "Unknown" when there is none.
  static std::string functionName(const char *signature);
  // The part after the last "/" ("camera_device.cpp").
  static std::string fileName(const char *path);
  static std::string line(const std::string &date, const LogWhere &where, const QString &message);

  // Where lines go; empty (the default) is standard output. For tests.
  using Sink = std::function<void(const std::string &line)>;
  static void setSink(Sink sink);
};
