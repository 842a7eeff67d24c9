#pragma once
// Collects what is written to standard error (descriptor 2, or the one given) while it lives.
#include <unistd.h>

#include <QFile>
#include <QString>
#include <QTemporaryFile>
#include <cstdio>

class StderrCapture {
 public:
  explicit StderrCapture(int fd = 2) : fd_(fd) {
    file_.open();
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(file_.handle(), fd_);
  }
  ~StderrCapture() { restore(); }
  QString text() {
    restore();
    QFile f(file_.fileName());
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  QTemporaryFile file_;
  int fd_;
  int saved_ = -1;
};
