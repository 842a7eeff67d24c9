#pragma once
// An engine port that writes down every command as one line without its id ("assign(slot 0,
// camera A, high)") and answers as the test scripts it.
#include <QRegularExpression>
#include <QSet>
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
    ids.append(id);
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
  QMap<QString, QString> info(const QString& serial) override { return infos.value(serial); }

  // The settings calls: written down as "setFlip(CAM01, 1)", answered from `settings` (changed by
  // a taken call) and `answers` (by call name, true when not given); a call named in `stall`
  // waits for release().
  QCoro::Task<QMap<QString, QString>> settingsOf(QString serial) override {
    lines.append(QStringLiteral("settingsOf(%1)").arg(serial));
    co_await _stalled(QStringLiteral("settingsOf"));
    co_return settings.value(serial);
  }
  QCoro::Task<bool> setNight(QString serial, bool colour, bool smart) override {
    lines.append(QStringLiteral("setNight(%1, %2, %3)").arg(serial, _bool(colour), _bool(smart)));
    const QString mode = colour  ? QStringLiteral("colour")
                         : smart ? QStringLiteral("smart")
                                 : QStringLiteral("infrared");
    co_return co_await _change(QStringLiteral("setNight"), serial, QStringLiteral("night"), mode);
  }
  QCoro::Task<bool> setStamp(QString serial, bool on) override {
    lines.append(QStringLiteral("setStamp(%1, %2)").arg(serial, _bool(on)));
    co_return co_await _change(QStringLiteral("setStamp"), serial, QStringLiteral("stamp"), on ? "1" : "0");
  }
  QCoro::Task<bool> setFlip(QString serial, int index) override {
    lines.append(QStringLiteral("setFlip(%1, %2)").arg(serial).arg(index));
    co_return co_await _change(QStringLiteral("setFlip"), serial, QStringLiteral("flip"), QString::number(index));
  }
  QCoro::Task<bool> formatCard(QString serial) override {
    lines.append(QStringLiteral("formatCard(%1)").arg(serial));
    co_return co_await _change(QStringLiteral("formatCard"), serial, {}, {});
  }
  QCoro::Task<bool> restart(QString serial) override {
    lines.append(QStringLiteral("restart(%1)").arg(serial));
    co_return co_await _change(QStringLiteral("restart"), serial, {}, {});
  }

  static QString _bool(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
  QCoro::Task<> _stalled(QString call) {
    if (throwing.contains(call)) throw StateError("camera link closed");
    if (!stall.contains(call)) co_return;
    Promise<> gate;
    held.append(gate);
    const Future<> opened = gate.future();
    co_await opened;
  }
  QCoro::Task<bool> _change(QString call, QString serial, QString key, QString value) {
    co_await _stalled(call);
    const bool taken = answers.count(call) ? answers.at(call) : true;
    if (taken && !key.isEmpty()) settings[serial][key] = value;
    co_return taken;
  }

  // Answers every held command.
  void release() {
    hold = false;
    auto gates = std::exchange(held, {});
    for (auto& gate : gates) gate.resolve();
  }
  // The lines since the last call.
  QStringList take() { return std::exchange(lines, {}); }

  QStringList lines;
  QList<int> ids;                       // of every command, in order
  std::map<QString, ErrorCode> refuse;  // by command type
  bool hold = false;
  bool failStart = false;
  QList<Promise<>> held;
  QMap<QString, QMap<QString, QString>> infos;     // by serial
  QMap<QString, QMap<QString, QString>> settings;  // by serial
  std::map<QString, bool> answers;                 // by call name
  QSet<QString> stall;                             // call names
  QSet<QString> throwing;                          // call names that fail
  Broadcast<StreamEvent> events;
};
