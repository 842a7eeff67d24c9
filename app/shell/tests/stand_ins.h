#pragma once
// Stand-in for the video engine's SDK adapter: the wall runs over an engine that takes every
// command and reports nothing, so its cells wait (tests and benches without video).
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

}  // namespace standin
