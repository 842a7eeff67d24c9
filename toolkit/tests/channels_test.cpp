/*
 * Drives method and event channels end to end through one headless engine, with the application's
 * messenger on one side and a plugin's on the other. Messages are queued rather than delivered at
 * once, so a test sends, pumps the UI thread's loop until the awaited reply or event shows, and
 * then checks what was recorded. Outcome, Stream and Events are plain recorders which the
 * callbacks fill by reference, so they must outlive the calls that write to them. The global
 * allocation operators are replaced as well, so that one test can make large allocations fail
 * while a message is being decoded.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "test_support.h"
#include "toolkit/engine.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

// Allocations above this many bytes fail while it is not 0: memory running out, on demand.
static std::atomic<size_t> failAllocationsAbove{0};

// Replaces the global operator for the whole program, not just for the channels. The limit is read
// once, so the test against 0 and the comparison see the same value even if another thread changes
// it. A request for 0 bytes asks malloc for 1, because malloc(0) may return null, which would be
// taken here for exhausted memory.
void* operator new(size_t size) {
  const size_t limit = failAllocationsAbove.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized form
// must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace toolkit {
namespace {

using toolkit_test::pumpPending;
using toolkit_test::pumpUntil;
using toolkit_test::WarningCapture;

// Needs a living application object: qApp is dereferenced without a check.
bool onUiThread() { return QThread::currentThread() == qApp->thread(); }

// A headless engine with one plugin registrar: the application's messenger on one side, the
// plugin's on the other.
class Channels : public ::testing::Test {
 protected:
  // Declared first because the two pointers below are obtained from it: members are initialised in
  // order of declaration.
  Engine engine{Project{}, nullptr, 0, 0};
  PluginRegistrar* plugin = PluginRegistrar::fromRef(engine.registrarForPlugin("TestPlugin"));
  BinaryMessenger* app = engine.appMessenger();
};

// What the calling side saw of one call.
struct Outcome {
  // Empty until an answer comes, which is what the pumping loops wait on.
  std::optional<MethodReply> reply;
  // Counted separately because a second answer would simply overwrite the reply and go unnoticed.
  int answers = 0;
  bool onUi = false;
};

// The result keeps a reference to the outcome, so the outcome must still exist when the answer
// arrives.
std::unique_ptr<MethodResult> record(Outcome& outcome) {
  return std::make_unique<MethodResultFunctions>([&outcome](const MethodReply& reply) {
    outcome.reply = reply;
    outcome.answers++;
    outcome.onUi = onUiThread();
  });
}

TEST_F(Channels, MethodCallRoundTrip) {
  MethodChannel pluginSide(plugin->messenger(), "peer_link_channel");
  std::vector<std::string> seen;
  pluginSide.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    seen.push_back(call.method);
    if (call.method == "echo") {
      // Sending the arguments straight back lets one comparison at the end cover their encoding
      // and decoding in both directions.
      r->success(call.arguments);
    } else if (call.method == "fail") {
      r->error("-1", "client_write clientPtr:9", EncodableValue("参数错误"));
    } else {
      r->notImplemented();
    }
  });

  MethodChannel appSide(app, "peer_link_channel");
  const EncodableValue args(EncodableList{EncodableValue(int64_t(42)), EncodableValue("x")});
  Outcome echo, fail, unknown;
  appSide.invokeMethod("echo", args, record(echo));
  appSide.invokeMethod("fail", EncodableValue(), record(fail));
  appSide.invokeMethod("other", EncodableValue(), record(unknown));
  // The loop has not been pumped since the three calls, so a handler that had run by now must have
  // been called from inside invokeMethod.
  EXPECT_TRUE(seen.empty()) << "delivery is never synchronous";

  // ASSERT leaves the test on a timeout, so the replies below are dereferenced only once they are
  // there.
  ASSERT_TRUE(pumpUntil([&] { return echo.reply && fail.reply && unknown.reply; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"echo", "fail", "other"})) << "in order";
  EXPECT_EQ(echo.reply->kind, MethodReply::Kind::success);
  EXPECT_EQ(echo.reply->value, args);
  EXPECT_TRUE(echo.onUi);
  EXPECT_EQ(fail.reply->kind, MethodReply::Kind::error);
  EXPECT_EQ(fail.reply->errorCode, "-1");
  EXPECT_EQ(fail.reply->errorMessage, "client_write clientPtr:9");
  EXPECT_EQ(fail.reply->errorDetails, EncodableValue("参数错误"));
  EXPECT_EQ(unknown.reply->kind, MethodReply::Kind::notImplemented);
}

TEST_F(Channels, CallsFromThePluginReachTheApplication) {
  MethodChannel appSide(app, "zr_log/method");
  appSide.setMethodCallHandler(
      [](const MethodCall& call, std::unique_ptr<MethodResult> r) { r->success(EncodableValue(call.method + "!")); });
  Outcome outcome;
  // The channel is a temporary, gone at the end of this statement, while the reply comes only
  // during the pumping below: a pending call must not depend on its channel object.
  MethodChannel(plugin->messenger(), "zr_log/method").invokeMethod("hi", {}, record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.reply.has_value(); }));
  EXPECT_EQ(outcome.reply->value, EncodableValue("hi!"));
}

TEST_F(Channels, NobodyListeningIsNotImplemented) {
  Outcome outcome;
  MethodChannel(app, "no_such_channel").invokeMethod("x", {}, record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.reply.has_value(); }));
  EXPECT_EQ(outcome.reply->kind, MethodReply::Kind::notImplemented);
}

TEST_F(Channels, SecondAnswerIsRefusedAndLogged) {
  WarningCapture warnings;
  MethodChannel pluginSide(plugin->messenger(), "deck_player");
  std::vector<bool> accepted;
  pluginSide.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
    // Only the first of these three answers may return true; the later ones return false and leave
    // the first reply as it was.
    accepted.push_back(r->success(EncodableValue(int32_t(1))));
    accepted.push_back(r->error("late"));
    accepted.push_back(r->notImplemented());
    EXPECT_TRUE(r->answered());
  });
  Outcome outcome;
  MethodChannel(app, "deck_player").invokeMethod("livePlay", {}, record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.reply.has_value(); }));
  // Runs whatever is still queued after the first reply, so that a second answer let through by
  // mistake would show in the count.
  pumpPending();
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(outcome.answers, 1);
  EXPECT_EQ(outcome.reply->value, EncodableValue(int32_t(1)));
  EXPECT_TRUE(warnings.contains("answered twice"));
}

TEST_F(Channels, ResultAnsweredFromAWorkerArrivesOnTheUiThreadAndDroppedOnesAreAnswered) {
  WarningCapture warnings;
  MethodChannel pluginSide(plugin->messenger(), "peer_link_channel");
  std::thread worker;
  pluginSide.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    if (call.method == "client_connect") {
      // Shared ownership carries the result past the handler's return: the worker's copy keeps it
      // alive until it has been answered.
      std::shared_ptr<MethodResult> shared(std::move(r));
      worker = std::thread([shared] { shared->success(EncodableValue(int32_t(3))); });
    }
    // Any other call: the result is dropped unanswered.
  });
  Outcome connect, dropped;
  MethodChannel appSide(app, "peer_link_channel");
  appSide.invokeMethod("client_connect", {}, record(connect));
  // The handler does nothing with this call, so its result is destroyed unanswered on return; that
  // alone has to produce the notImplemented reply and the warning.
  appSide.invokeMethod("client_check", {}, record(dropped));
  ASSERT_TRUE(pumpUntil([&] { return connect.reply && dropped.reply; }));
  worker.join();
  EXPECT_TRUE(connect.onUi);
  EXPECT_EQ(connect.reply->value, EncodableValue(int32_t(3)));
  EXPECT_EQ(dropped.reply->kind, MethodReply::Kind::notImplemented);
  EXPECT_TRUE(warnings.contains("dropped unanswered"));
}

TEST_F(Channels, UndecodableCallsAndRepliesAreDecodeErrors) {
  MethodChannel pluginSide(plugin->messenger(), "zsdk");
  bool called = false;
  pluginSide.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) { called = true; });
  std::optional<MethodReply> reply;
  // Sent through the messenger itself, since a MethodChannel would encode a well-formed call. The
  // reply is therefore decoded by hand.
  app->send("zsdk", {7, 200, 'x'}, [&](const uint8_t* data, size_t size) {
    reply = StandardMethodCodec::decodeEnvelope({data, size});
  });
  ASSERT_TRUE(pumpUntil([&] { return reply.has_value(); }));
  // The error has to come from the decoding step, before the handler is reached.
  EXPECT_FALSE(called);
  EXPECT_EQ(reply->errorCode, "decode_error");

  // A reply in bytes that are no envelope.
  plugin->messenger()->setMessageHandler("raw", [](const uint8_t*, size_t, BinaryReply r) {
    const uint8_t junk[] = {9, 9};
    r(junk, sizeof junk);
  });
  Outcome outcome;
  MethodChannel(app, "raw").invokeMethod("x", {}, record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.reply.has_value(); }));
  EXPECT_EQ(outcome.reply->errorCode, "decode_error");
}

TEST_F(Channels, AnyExceptionOfDecodingOrTheHandlerIsOneErrorReply) {
  WarningCapture warnings;
  MethodChannel pluginSide(plugin->messenger(), "peer_link_channel");
  int called = 0;
  pluginSide.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    ++called;
    // The two throws cover different catches: bad_alloc is a standard exception with a message of
    // its own, while an int is not derived from std::exception and needs a catch-all.
    if (call.method == "oom") throw std::bad_alloc();
    if (call.method == "boom") throw 7;
    r->success();
  });
  struct Case {
    const char* method;
    const char* code;
    const char* message;
  };
  for (const Case& c : {Case{"oom", "handler_error", "Out of memory while handling the message."},
                        Case{"boom", "handler_error", "The handler failed."}}) {
    int answers = 0;
    std::optional<MethodReply> reply;
    app->send("peer_link_channel", StandardMethodCodec::encodeMethodCall({c.method, {}}),
              [&](const uint8_t* data, size_t size) {
                ++answers;
                reply = StandardMethodCodec::decodeEnvelope({data, size});
              });
    ASSERT_TRUE(pumpUntil([&] { return reply.has_value(); })) << c.method;
    // Gives a surplus reply the chance to arrive before the answers are counted.
    pumpPending();
    EXPECT_EQ(answers, 1) << c.method;
    EXPECT_EQ(reply->kind, MethodReply::Kind::error) << c.method;
    EXPECT_EQ(reply->errorCode, c.code) << c.method;
    EXPECT_EQ(reply->errorMessage, c.message) << c.method;
  }
  // The throw also destroys the handler's unanswered result. That must neither log a drop nor add
  // a second reply to the error already sent.
  EXPECT_FALSE(warnings.contains("dropped unanswered"));

  // A call whose decoding runs out of memory: a list of a million nulls needs about 56 MB of
  // values out of 1 MB of message.
  const Bytes huge =
      StandardMethodCodec::encodeMethodCall({"nulls", EncodableValue(EncodableList(1000000, EncodableValue()))});
  // The two cases above have already raised this to 2.
  called = 0;
  int answers = 0;
  std::optional<MethodReply> reply;
  // 32u << 20 is 33,554,432 bytes: room for the message of about 1 MB, too little for the 56 MB of
  // decoded values. It is set only after the message has been built, because building it needs the
  // same big list.
  failAllocationsAbove = 32u << 20;
  app->send("peer_link_channel", Bytes(huge), [&](const uint8_t* data, size_t size) {
    ++answers;
    reply = StandardMethodCodec::decodeEnvelope({data, size});
  });
  const bool answered = pumpUntil([&] { return reply.has_value(); });
  // Lifted before the assertion, which may leave the test: a limit left in place would make
  // allocations fail in the tests that follow.
  failAllocationsAbove = 0;
  ASSERT_TRUE(answered);
  pumpPending();
  EXPECT_EQ(called, 0);
  EXPECT_EQ(answers, 1);
  // The message is the same as for the handler that ran out of memory; the code tells the two
  // stages apart.
  EXPECT_EQ(reply->errorCode, "decode_error");
  EXPECT_EQ(reply->errorMessage, "Out of memory while handling the message.");
}

TEST_F(Channels, SendsFromWorkersArePostedToTheUiThreadInOrder) {
  std::vector<int> received;
  bool allOnUi = true;
  plugin->messenger()->setMessageHandler("ordered", [&](const uint8_t* m, size_t, BinaryReply r) {
    allOnUi = allOnUi && onUiThread();
    received.push_back(m[0]);
    r(nullptr, 0);
  });
  std::thread worker([this] {
    for (int i = 0; i < 100; ++i) app->send("ordered", {static_cast<uint8_t>(i)});
  });
  // Joined before the loop is pumped, so all 100 sends must return while nothing is being
  // delivered; a send that waited for delivery would hang here.
  worker.join();
  ASSERT_TRUE(pumpUntil([&] { return received.size() == 100; }));
  EXPECT_TRUE(allOnUi);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

// The handling side of an event channel that keeps its sink for a worker to use.
struct Stream {
  // Stays null until a listen is accepted, so tests wait for it before sending events.
  std::unique_ptr<EventSink> sink;
  std::vector<EncodableValue> listenArgs;
  int cancels = 0;
  // When set, the next listen is refused with it.
  std::unique_ptr<StreamHandlerError> refuse;
};

std::unique_ptr<StreamHandler> handlerFor(Stream& stream) {
  return std::make_unique<StreamHandlerFunctions>(
      [&stream](const EncodableValue& args, std::unique_ptr<EventSink> sink) {
        // Recorded before the refusal is considered, so refused listens are counted too.
        stream.listenArgs.push_back(args);
        // Moving the error out leaves null behind, so it refuses one listen and a later one would
        // be accepted.
        if (stream.refuse) return std::move(stream.refuse);
        stream.sink = std::move(sink);
        return std::unique_ptr<StreamHandlerError>();
      },
      [&stream](const EncodableValue&) {
        // The sink is deliberately left in place, so a test can go on sending through a cancelled
        // stream and check that nothing arrives.
        stream.cancels++;
        return std::unique_ptr<StreamHandlerError>();
      });
}

// What the listening side saw.
struct Events {
  std::vector<EncodableValue> values;
  std::vector<std::string> errors;
  int done = 0;
  bool allOnUi = true;
  // The callbacks hold this object's address, so it must neither move nor go away while a
  // subscription can still call them.
  EventSubscription::Callbacks callbacks() {
    return {[this](const EncodableValue& v) {
              // Once false it stays false, so a single value delivered on a wrong thread is still
              // visible at the end. Errors and the end of the stream are not checked this way.
              allOnUi = allOnUi && onUiThread();
              values.push_back(v);
            },
            [this](const std::string& code, const std::string& message, const EncodableValue&) {
              errors.push_back(code + ":" + message);
            },
            [this] { done++; }};
  }
};

TEST_F(Channels, EventsFromAWorkerArriveOnTheUiThreadInOrder) {
  Stream stream;
  {
    // The channel object may go; its handler stays installed.
    EventChannel(plugin->messenger(), "app_live_player_eChannel").setStreamHandler(handlerFor(stream));
  }
  Events events;
  EventSubscription subscription(app, "app_live_player_eChannel", events.callbacks(), EncodableValue("live"));
  ASSERT_TRUE(pumpUntil([&] { return stream.sink != nullptr; }));
  EXPECT_EQ(stream.listenArgs, std::vector<EncodableValue>{EncodableValue("live")});

  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) stream.sink->success(EncodableValue(int32_t(i)));
    // Sent last on purpose: if order is kept, the arrival of this error means that the 50 values
    // before it have arrived too.
    stream.sink->error("LivePlayFailed", "no stream");
  });
  worker.join();
  ASSERT_TRUE(pumpUntil([&] { return events.errors.size() == 1; }));
  ASSERT_EQ(events.values.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events.values[i], EncodableValue(int32_t(i)));
  EXPECT_TRUE(events.allOnUi);
  EXPECT_EQ(events.errors[0], "LivePlayFailed:no stream");

  stream.sink->endOfStream();
  ASSERT_TRUE(pumpUntil([&] { return events.done == 1; }));
  EXPECT_FALSE(subscription.active());
  stream.sink->success(EncodableValue("after the end"));
  pumpPending();
  EXPECT_EQ(events.values.size(), 50u);
}

TEST_F(Channels, CancelStopsEvents) {
  Stream stream;
  EventChannel channel(plugin->messenger(), "peer_link_event_channel/connect");
  channel.setStreamHandler(handlerFor(stream));
  Events events;
  auto subscription = std::make_unique<EventSubscription>(app, "peer_link_event_channel/connect", events.callbacks(),
                                                          EncodableValue("connect"));
  ASSERT_TRUE(pumpUntil([&] { return stream.sink != nullptr; }));
  stream.sink->success(EncodableValue(int32_t(1)));
  ASSERT_TRUE(pumpUntil([&] { return events.values.size() == 1; }));

  // Sent before the cancel is even delivered: dropped all the same.
  stream.sink->success(EncodableValue(int32_t(2)));
  // The value 2 is still queued at this point, so the cancel must also silence events that were
  // sent earlier but not yet delivered.
  subscription->cancel();
  ASSERT_TRUE(pumpUntil([&] { return stream.cancels == 1; }));
  stream.sink->success(EncodableValue(int32_t(3)));
  pumpPending();
  EXPECT_EQ(events.values.size(), 1u);

  // Listening again gets a fresh stream; the old sink stays quiet.
  auto oldSink = std::move(stream.sink);
  Events again;
  subscription = std::make_unique<EventSubscription>(app, "peer_link_event_channel/connect", again.callbacks(),
                                                     EncodableValue("connect"));
  ASSERT_TRUE(pumpUntil([&] { return stream.sink != nullptr; }));
  oldSink->success(EncodableValue("stale"));
  stream.sink->success(EncodableValue("fresh"));
  ASSERT_TRUE(pumpUntil([&] { return again.values.size() == 1; }));
  pumpPending();
  EXPECT_EQ(again.values, std::vector<EncodableValue>{EncodableValue("fresh")});

  // Going away cancels.
  subscription.reset();
  // The first cancel came from the explicit call, the second from the subscription's destructor.
  ASSERT_TRUE(pumpUntil([&] { return stream.cancels == 2; }));
}

TEST_F(Channels, ReplacingASubscriptionKeepsTheNewStream) {
  Stream stream;
  EventChannel(plugin->messenger(), "zr_log/event").setStreamHandler(handlerFor(stream));
  Events first, second;
  auto older = std::make_unique<EventSubscription>(app, "zr_log/event", first.callbacks());
  // Nothing is pumped between the two subscriptions and the reset below, so the handler has seen
  // neither listen when the older one goes away.
  auto newer = std::make_unique<EventSubscription>(app, "zr_log/event", second.callbacks());
  older.reset();  // must not cancel the newer stream
  ASSERT_TRUE(pumpUntil([&] { return stream.listenArgs.size() == 2; }));
  pumpPending();
  // Exactly one: the replacement accounts for it, and a cancel sent by the older subscription's
  // destructor would make it two.
  EXPECT_EQ(stream.cancels, 1) << "the second listen replaced the first stream";
  // The second listen has overwritten the first sink, so this event belongs to the newer
  // subscription.
  stream.sink->success(EncodableValue(true));
  ASSERT_TRUE(pumpUntil([&] { return second.values.size() == 1; }));
  EXPECT_TRUE(first.values.empty());
}

TEST_F(Channels, RefusedListenReachesTheListener) {
  Stream stream;
  stream.refuse =
      std::make_unique<StreamHandlerError>(StreamHandlerError{"busy", "already streaming", EncodableValue()});
  EventChannel(plugin->messenger(), "app_pip_eChannel").setStreamHandler(handlerFor(stream));
  Events events;
  EventSubscription subscription(app, "app_pip_eChannel", events.callbacks());
  ASSERT_TRUE(pumpUntil([&] { return !events.errors.empty(); }));
  // The refusal comes through the ordinary error callback, which joins code and message with a
  // colon.
  EXPECT_EQ(events.errors[0], "busy:already streaming");
}

}  // namespace
}  // namespace toolkit
