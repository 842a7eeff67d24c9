// When the shared pool stops, every method task and read loop still replies or ends cleanly and
// drops every client reference it held. Its own program: stop mode is process-wide.
#include "camera_sim_process.h"
#include "client/peer_client.h"
#include "peer_link_plugin.h"
#include "threadkit/main_thread_runner.h"
#include "threadkit/tovo_thread_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace peer_link {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;
using toolkit::MethodReply;

// The test thread plays the UI thread: posted work waits in a queue until the test pumps it.
class QueueRunner : public IMainThreadRunner {
 public:
  void post(std::function<void()> fn) override {
    if (isMainThread()) return fn();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_all();
  }
  bool isMainThread() override { return std::this_thread::get_id() == ui_; }
  int postDelayed(std::function<void()>, int) override { return 0; }
  int postRepeating(std::function<void()>, int) override { return 0; }
  bool cancelTimer(int) override { return false; }
  void cancelAllTimers() override {}

  // Runs posted work until `done` holds (false after 10 s).
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return false;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }
  void pumpPending() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
  }

 private:
  std::thread::id ui_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

struct Replies {
  std::vector<MethodReply> list;
};

class RecordingResult : public toolkit::MethodResult {
 public:
  explicit RecordingResult(std::shared_ptr<Replies> replies) : replies_(std::move(replies)) {}

 protected:
  void handleReply(const MethodReply& reply) override { replies_->list.push_back(reply); }

 private:
  std::shared_ptr<Replies> replies_;
};

class RecordingSink : public toolkit::EventSink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<EncodableValue>> events) : events_(std::move(events)) {}
  void success(const EncodableValue& event) override { events_->push_back(event); }
  void error(const std::string&, const std::string&, const EncodableValue&) override {}
  void endOfStream() override {}

 private:
  std::shared_ptr<std::vector<EncodableValue>> events_;
};

bool recordGone(int64_t handle) {
  PeerClient* found = client_acquire_wait(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
  if (found) client_release_for_traffic(found);
  return found == nullptr;
}

TEST(PeerLinkPoolStop, CancelledTasksAndLoopsReplyAndDropEveryReference) {
  auto runner = std::make_unique<QueueRunner>();
  QueueRunner& ui = *runner;
  IMainThreadRunner::setInstance(std::move(runner));
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", "pw"));

  auto plugin = std::make_unique<PeerLinkPlugin>();
  auto connectEvents = std::make_shared<std::vector<EncodableValue>>();
  plugin->onListen("connect", std::make_unique<RecordingSink>(connectEvents));
  auto replies = std::make_shared<Replies>();
  auto call = [&](const char* method, EncodableList args) {
    const size_t before = replies->list.size();
    plugin->HandleMethodCall({method, std::move(args)}, std::make_unique<RecordingResult>(replies));
    EXPECT_TRUE(ui.pumpUntil([&] { return replies->list.size() > before; })) << method;
    return replies->list.back();
  };
  auto create = [&] {
    return std::get<int64_t>(call("client_create", {"DSKT-00000001-SIMUL", EncodableValue()}).value);
  };
  const int64_t loginClient = create();
  const int64_t fileClient = create();
  const int64_t loopClient = create();
  const int64_t quietClient = create();
  ASSERT_EQ(call("client_connect", {loopClient, true, camera.address(), int32_t{126}}).value,
            EncodableValue(int32_t{3}));
  ASSERT_EQ(call("client_connect", {quietClient, true, camera.address(), int32_t{126}}).value,
            EncodableValue(int32_t{3}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both loops found nothing and wait

  // Stop mode: the loops' next steps are refused; ExitAll returns once the pool is idle.
  TovoThreadPool::ExitAll();
  const struct {
    int64_t handle;
    const char* method;
    EncodableList args;
    const char* message;
    const char* details;
  } cancelled[] = {
      {loginClient, "client_login", {loginClient, "admin", "pw"}, "client_login canceled", "登录已取消"},
      {fileClient,
       "client_send_binary_file",
       {fileClient, "/nonexistent", int32_t{5}},
       "client_send_binary_file canceled",
       "文件发送已取消"},
  };
  for (const auto& c : cancelled) {
    SCOPED_TRACE(c.method);
    MethodReply reply = call(c.method, c.args);
    EXPECT_EQ(reply.kind, MethodReply::Kind::error);
    EXPECT_EQ(reply.errorCode, "-1");
    EXPECT_EQ(reply.errorMessage, c.message);
    EXPECT_EQ(reply.errorDetails, EncodableValue(c.details));
  }
  ui.pumpPending();

  // The login call left the registry with its handle; the file call left the handle live.
  EXPECT_TRUE(recordGone(loginClient));
  EXPECT_TRUE(recordGone(loopClient)) << "the stopped loop kept a reference";
  EXPECT_TRUE(recordGone(quietClient)) << "the stopped waiting loop kept a reference";
  EXPECT_TRUE(connectEvents->empty()) << "a loop that stops with the pool sends no event";
  MethodReply destroyed = call("client_destroy", {fileClient});
  EXPECT_EQ(destroyed.value, EncodableValue("true"));
  EXPECT_TRUE(recordGone(fileClient)) << "the cancelled file call kept a reference";
  EXPECT_EQ(call("client_login", {loginClient, "a", "b"}).errorMessage,
            "client_login clientPtr:" + std::to_string(loginClient) + " is destroy error");

  plugin.reset();
  TovoThreadPool::Recovered();
  IMainThreadRunner::setInstance(nullptr);
}

// The plugin goes (the station closes) while a connect is still with the pool: the call is answered
// with its cancel error then, while the messenger is there, and the task adds nothing when it ends
// (before, its late reply went to a UI thread that was gone, or was dropped unanswered).
TEST(PeerLinkPoolStop, ThePluginGoingAnswersTheCallsStillWithThePool) {
  auto runner = std::make_unique<QueueRunner>();
  QueueRunner& ui = *runner;
  IMainThreadRunner::setInstance(std::move(runner));
  // A camera that never answers: a bound UDP port that reads nothing.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silentAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto plugin = std::make_unique<PeerLinkPlugin>();
  auto replies = std::make_shared<Replies>();
  plugin->HandleMethodCall({"client_create", EncodableList{"DSKT-00000001-SIMUL", EncodableValue()}},
                           std::make_unique<RecordingResult>(replies));
  ASSERT_TRUE(ui.pumpUntil([&] { return !replies->list.empty(); }));
  const int64_t client = std::get<int64_t>(replies->list.back().value);
  plugin->HandleMethodCall({"client_connect", EncodableList{client, true, silentAddress, int32_t{126}}},
                           std::make_unique<RecordingResult>(replies));
  ASSERT_EQ(replies->list.size(), 1u) << "the connect was answered before the plugin went";

  plugin.reset();
  ASSERT_EQ(replies->list.size(), 2u) << "the connect still with the pool was not answered";
  EXPECT_EQ(replies->list.back().kind, MethodReply::Kind::error);
  EXPECT_EQ(replies->list.back().errorMessage, "Connection canceled");
  // The task ends and answers nothing more (no second answer, nothing refused as one).
  TovoThreadPool::waitAllTasks();
  ui.pumpPending();
  EXPECT_EQ(replies->list.size(), 2u);
  ::close(silent);
  IMainThreadRunner::setInstance(nullptr);
}

}  // namespace
}  // namespace peer_link
