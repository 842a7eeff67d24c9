#pragma once
// Stand-ins for pieces of the wall that are not built yet: the video engine's SDK adapter (until
// it lands, the wall runs over an engine that takes every command and reports nothing, so its
// cells wait) and the extra-screen hub.
#include <QObject>
#include <QStringList>

#include "app/video/engine_port.h"

namespace standin {

// An engine port that acknowledges every command and never reports a camera; `lines` keeps the
// command names in order ("start", "setLayout", "assign", ..., "releaseAll").
class QuietEngine : public EnginePort {
 public:
  QCoro::Task<> start() override;
  QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command) override;
  Subscription listen(std::function<void(const StreamEvent&)> listener) override;
  QCoro::Task<> releaseAll() override;
  QCoro::Task<> disposeAdapter() override;
  QMap<QString, QString> info(const QString&) override { return {}; }
  QStringList lines;

 private:
  Broadcast<StreamEvent> events_;
};

// Makes a QuietEngine; `made`, when given, learns the last one made.
EngineMaker quietEngine(QuietEngine** made = nullptr);

class ScreenHub : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void closeAll();
  int closeAlls() const { return closeAlls_; }

 signals:
  void changed();

 private:
  int closeAlls_ = 0;
};

}  // namespace standin
