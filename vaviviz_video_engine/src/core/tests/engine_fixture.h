/*
 * Gives each test a started engine whose adapter is scripted and whose time moves only when the
 * test advances the clock, so limits can be hit to the millisecond. Commands go in through send
 * and their answers come back as JSON text. Emitted events are stored as JSON too, and phases and
 * lastPhase read them back. bringLive returns the device key that later adapter calls and events
 * carry.
 */
#pragma once
// An engine over the scripted adapter and a fake clock, with what it emitted and logged.
#include "collect.h"
#include "core/engine.h"
#include "fake_clock.h"
#include "scripted_adapter.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { build(64); }

  void build(int capacity) {
    EngineConfig config;
    config.capacity = capacity;
    subscription.cancel();
    engine = std::make_unique<Engine>(clock, config, adapter, [this](const QString &line) { logs.append(line); });
    // Listens before start, so that events emitted during the start are kept as well.
    subscription = engine->events().listen(
        [this](const StreamEvent &event) { events.append(QString::fromUtf8(asEvent(event).toJson().toBytes())); });
    auto started = collect(engine->start());
    ASSERT_TRUE(started.done());
  }

  static QString json(const CommandAnswer &answer) { return QString::fromUtf8(asEvent(answer).toJson().toBytes()); }

  // Sends a command whose answer must come at once.
  QString send(std::unique_ptr<Command> command) {
    auto answer = collect(engine->handle(std::move(command)));
    EXPECT_TRUE(answer.done());
    // A pending answer has no value to read, so the failed check gives an empty string.
    return answer.done() ? json(answer.value()) : QString();
  }

  // The camera name serves as camera key and device id alike; a test that needs them to differ
  // builds the command itself.
  static std::unique_ptr<AssignCmd> assign(int id, int slot, const QString &camera, bool offscreen = false,
                                           Quality quality = Quality::general) {
    return std::make_unique<AssignCmd>(id, slot, offscreen, camera, camera, "admin", Secret("pw-" + camera), quality);
  }

  static QString ack(int id) {
    return QStringLiteral(R"({"v":1,"type":"ack","id":%1,"code":"ok","message":""})").arg(id);
  }
  static QString error(int id, const char *code, const char *message) {
    return QStringLiteral(R"({"v":1,"type":"error","id":%1,"code":"%2","message":"%3"})")
        .arg(id)
        .arg(QLatin1String(code), QLatin1String(message));
  }

  // "state" of every state event of a camera, in order ("live", "reconnecting@1"), where @ marks
  // a non-zero attempt.
  QStringList phases(const QString &camera) const {
    QStringList out;
    for (const auto &text : events) {
      const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
      if (o.value("type") != "cameraState" || o.value("cameraId") != camera) continue;
      QString entry = o.value("state").toString();
      if (const int attempt = o.value("attempt").toInt()) entry += "@" + QString::number(attempt);
      out.append(entry);
    }
    return out;
  }
  QString lastPhase(const QString &camera) const {
    const auto all = phases(camera);
    return all.isEmpty() ? QString() : all.last();
  }

  // Brings a camera live on a slot; gives its device key.
  int bringLive(int id, int slot, const QString &camera, bool offscreen = false) {
    // Needs a scripted login that succeeds and a free connect ticket, or no device is created
    // within the assign.
    const int before = adapter.callsOf("createDevice").size();
    EXPECT_EQ(send(assign(id, slot, camera, offscreen)), ack(id));
    const auto created = adapter.callsOf("createDevice");
    EXPECT_EQ(created.size(), before + 1);
    // The call reads like "createDevice 2 SIM0002", so field 1 is the key, 2.
    const int key = created.last().section(' ', 1, 1).toInt();
    adapter.send(SdkLivePlayOk{key});
    EXPECT_EQ(lastPhase(camera), "live");
    return key;
  }

  // Members are destroyed in reverse order, so the engine goes before the clock, adapter and lists
  // it uses.
  FakeClock clock;
  ScriptedAdapter adapter;
  QStringList logs;
  QStringList events;
  Subscription subscription;
  std::unique_ptr<Engine> engine;
};
