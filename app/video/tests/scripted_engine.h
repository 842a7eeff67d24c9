#pragma once
// An engine port that writes down every command as one line without its id ("assign(slot 0,
// camera A, high)") and answers as the test scripts it.
#include <QRegularExpression>
#include <QStringList>
#include <map>

#include "app/video/engine_port.h"
#include "core/errors.h"
#include "core/future.h"

class ScriptedEngine : public EnginePort {
 public:
  QCoro::Task<> start() override {
    lines.append(QStringLiteral("start"));
    if (failStart) throw StateError("initialOBS failed");
    co_return;
  }

  QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command) override {
    QString line = command->toString().remove(QRegularExpression(QStringLiteral("#\\d+")));
    if (auto* assign = dynamic_cast<AssignCmd*>(command.get()); assign && assign->offscreen)
      line.insert(line.size() - 1, QStringLiteral(", offscreen"));
    lines.append(line);
    const int id = command->id;
    if (auto it = refuse.find(command->type()); it != refuse.end()) co_return ErrorEvent(id, it->second);
    if (hold) {
      Promise<> gate;
      held.append(gate);
      const Future<> opened = gate.future();
      co_await opened;
    }
    co_return AckEvent(id);
  }

  Subscription listen(std::function<void(const StreamEvent&)> listener) override {
    return events.listen(std::move(listener));
  }
  QCoro::Task<> releaseAll() override {
    lines.append(QStringLiteral("releaseAll"));
    co_return;
  }
  QCoro::Task<> disposeAdapter() override {
    lines.append(QStringLiteral("disposeAdapter"));
    co_return;
  }
  QMap<QString, QString> info(const QString&) override { return {}; }

  // Answers every held command.
  void release() {
    hold = false;
    auto gates = std::exchange(held, {});
    for (auto& gate : gates) gate.resolve();
  }
  // The lines since the last call.
  QStringList take() { return std::exchange(lines, {}); }

  QStringList lines;
  std::map<QString, ErrorCode> refuse;  // by command type
  bool hold = false;
  bool failStart = false;
  QList<Promise<>> held;
  Broadcast<StreamEvent> events;
};
