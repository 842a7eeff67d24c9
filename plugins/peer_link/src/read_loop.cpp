#include "read_loop.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_connect.h"
#include "client/client_io.h"
#include "command_reader.h"
#include "peer_link_plugin.h"
#include "plugin_log.h"
#include "threadkit/main_thread_runner.h"
#include "threadkit/media_priority.h"
#include "threadkit/tovo_thread_pool.h"

namespace peer_link {

namespace {

constexpr int kReadTimeoutMs = 500;
constexpr auto kIdleWait = std::chrono::milliseconds(10);
constexpr int8_t kRemoveClose = -12;

const char* functionName(CommandReader::Kind kind) {
  return kind == CommandReader::Kind::v1 ? "peer_link::PeerLinkPlugin::clientCommandRead"
                                         : "peer_link::PeerLinkPlugin::clientCommandReadV3";
}

// The loop's end: disconnect, then on the UI thread [h, 5] and the loop's reference dropped.
void endLoop(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader) {
  const ClientHandle handle = reader->handle();
  reader.reset();
  client_disconnect(toClient(handle));
  postToUiThread(
      [state, handle] {
        ClientRef loop = ClientRef::adopt(handle);  // dropped after the event
        state->sendConnectEvent(handle, CONNECT_STATUS_DISCONNECT);
      },
      [handle] { ClientRef::adopt(handle).reset(); });
}

// The pool is stopping: no event. A live handle leaves the registry (its reference is dropped on
// the UI thread); the loop's own reference is dropped here.
void stopLoop(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader) {
  const ClientHandle handle = reader->handle();
  ClientRef loop = ClientRef::adopt(handle);  // dropped last
  reader.reset();
  if (state->remove(handle)) {
    client_disconnect(loop.get());
    dropRegistryReferenceLater(handle);
  }
}

void postCommandEvent(const std::shared_ptr<PluginState>& state, const CommandReader& reader,
                      std::vector<uint8_t> frame) {
  const ClientHandle handle = reader.handle();
  const int32_t command = reader.command();
  const bool v3 = reader.kind() == CommandReader::Kind::v3;
  runOnMainThread([state, handle, command, v3, frame = std::move(frame)]() mutable {
    const size_t bytes = frame.size();
    state->sendCommandEvent(handle, command, std::move(frame));
    // Replies can carry passwords: the command and its length only, never the text.
    if (v3)
      PEER_LINK_LOG("peer_link::PeerLinkPlugin::clientCommandReadV3", "clientPtr:%ld commad_recived_v3:%d len:%zu",
                    long(handle), command, bytes - CommandReader::kV3HeaderBytes);
  });
}

// The command channel's buffer as a step sees it: a negative check ends the loop; otherwise the
// step waits while the backend asks it to or fewer bytes than the target wants are buffered.
struct Buffered {
  int8_t check = 0;
  bool wait = false;
};
Buffered checkBuffer(PeerClient* client, uint32_t wanted) {
  int writeSize = 0;
  int readSize = 0;
  Buffered b;
  b.check = client_check_buffer(client, CLIENT_CHANNEL_COMMAND, &writeSize, &readSize);
  b.wait = b.check > 0 || (b.check == 0 && uint32_t(readSize < 0 ? 0 : readSize) < wanted);
  return b;
}

// One queued read step. Move-only; destroyed unrun (the pool refused or dropped it), it stops
// the loop like a step that starts in stop mode.
class ReadStep {
 public:
  ReadStep(std::shared_ptr<PluginState> state, std::unique_ptr<CommandReader> reader)
      : state_(std::move(state)), reader_(std::move(reader)) {}
  ReadStep(ReadStep&&) noexcept = default;
  ReadStep& operator=(ReadStep&&) = delete;
  ~ReadStep() {
    if (reader_) stopLoop(state_, std::move(reader_));
  }

  void run(const std::atomic<bool>& stop);
  // True while the step would find nothing to do but wait: no end of the loop, no bytes to read.
  bool idle();
  // The step goes back to the pool after its wait.
  void resubmit();

 private:
  std::shared_ptr<PluginState> state_;
  std::unique_ptr<CommandReader> reader_;
};

// Idle loops wait here rather than each sleeping on a pool worker and resubmitting itself: one
// task looks at all of them every kIdleWait, below the UI thread's priority, and hands a loop's
// step back to the pool once it has something to do. However many cameras are quiet, a wait
// wakes one thread, not one per camera; the loops keep their steps and their order.
class IdleLoops {
 public:
  static IdleLoops& instance() {
    static auto* loops = new IdleLoops;  // never destroyed: its task may outlive static teardown
    return *loops;
  }
  void park(ReadStep step);

 private:
  void watch(const std::atomic<bool>& stop);

  std::mutex mutex_;
  std::vector<ReadStep> parked_;
  bool watching_ = false;  // a watch task is queued or running
};

void submitStep(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader,
                const char* tagPrefix) {
  const std::string tag = tagPrefix + std::to_string(reader->handle());
  try {
    TovoThreadPool::submitStatic(
        TovoThreadPool::Highest, tag,
        [step = ReadStep(state, std::move(reader))](std::atomic<bool>& stop) mutable { step.run(stop); });
  } catch (const std::exception&) {
    // Refused while stopping: the step was destroyed unrun and has stopped the loop.
  }
}

void ReadStep::run(const std::atomic<bool>& stop) {
  std::unique_ptr<CommandReader> reader = std::move(reader_);
  if (reader->kind() == CommandReader::Kind::v1)
    PeerLinkPlugin::clientCommandRead(state_, std::move(reader), stop);
  else
    PeerLinkPlugin::clientCommandReadV3(state_, std::move(reader), stop);
}

bool ReadStep::idle() {
  if (state_->closing.load() || !state_->isLive(reader_->handle())) return false;
  const CommandReader::Target target = reader_->target();
  return !target.tooLong && checkBuffer(toClient(reader_->handle()), target.wanted).wait;
}

void ReadStep::resubmit() {
  const bool v1 = reader_->kind() == CommandReader::Kind::v1;
  submitStep(state_, std::move(reader_), v1 ? "clientCommandRead_2-" : "clientCommandReadV3_2-");
}

void IdleLoops::park(ReadStep step) {
  {
    std::lock_guard lock(mutex_);
    parked_.push_back(std::move(step));
    if (watching_) return;
    watching_ = true;
  }
  try {
    TovoThreadPool::submitStatic(TovoThreadPool::Highest, "clientCommandReadIdle", [this](std::atomic<bool>& stop) {
      threadkit::runAtMediaPriority([&] { watch(stop); });
    });
  } catch (const std::exception&) {
    // Refused while stopping: the parked steps, destroyed unrun, stop their loops.
    std::vector<ReadStep> refused;
    std::lock_guard lock(mutex_);
    refused.swap(parked_);
    watching_ = false;
  }
}

void IdleLoops::watch(const std::atomic<bool>& stop) {
  std::vector<ReadStep> looked;
  for (;;) {
    if (!stop.load()) std::this_thread::sleep_for(kIdleWait);
    {
      std::lock_guard lock(mutex_);
      if (parked_.empty()) {
        watching_ = false;
        return;
      }
      looked.swap(parked_);
    }
    std::vector<ReadStep> still;
    for (ReadStep& step : looked) {
      if (stop.load()) continue;  // stops its loop below, as a step that starts in stop mode
      if (step.idle())
        still.push_back(std::move(step));
      else
        step.resubmit();
    }
    looked.clear();
    std::lock_guard lock(mutex_);
    for (ReadStep& step : still) parked_.push_back(std::move(step));
  }
}

}  // namespace

void readStep(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader,
              const std::atomic<bool>& stop) {
  const ClientHandle handle = reader->handle();
  PeerClient* client = toClient(handle);
  const bool v1 = reader->kind() == CommandReader::Kind::v1;
  const char* function = functionName(reader->kind());
  if (stop.load()) return stopLoop(state, std::move(reader));
  if (state->closing.load()) {
    // The plugin is going; the registry keeps its reference, the loop drops its own.
    ClientRef::adopt(client).reset();
    return;
  }
  if (!state->isLive(handle)) {
    PEER_LINK_LOG(function, "clientPtr:%ld is destroy error", long(handle));
    return endLoop(state, std::move(reader));
  }

  const CommandReader::Target target = reader->target();
  if (target.tooLong) {
    PEER_LINK_LOG(function, "clientPtr:%ld len:%u too long error", long(handle), reader->payloadLength());
    return endLoop(state, std::move(reader));
  }
  const Buffered buffered = checkBuffer(client, target.wanted);
  const int8_t check = buffered.check;
  if (check < 0) {
    PEER_LINK_LOG(function, "clientPtr:%ld result:%d error", long(handle), int(check));
    if (v1 && check == kRemoveClose) {
      PEER_LINK_LOG(function, "clientPtr:%ld result:%d error_removeclose", long(handle), int(check));
      try {
        runOnMainThreadSync([state, handle] { state->sendConnectEvent(handle, CONNECT_STATUS_REMOVE_CLOSE); });
      } catch (const std::exception&) {
        // No UI thread to tell; the loop ends all the same.
      }
    }
    return endLoop(state, std::move(reader));
  }
  if (!buffered.wait) {
    int got = 0;
    const int result =
        client_read(client, CLIENT_CHANNEL_COMMAND, target.data, int(target.wanted), kReadTimeoutMs, &got);
    if (result < 0 && result != -3) {
      PEER_LINK_LOG(function, "clientPtr:%ld result:%d error", long(handle), result);
      return endLoop(state, std::move(reader));
    }
    const uint32_t bytes = got < 0 ? 0 : uint32_t(got) > target.wanted ? target.wanted : uint32_t(got);
    const CommandReader::Progress progress = reader->advance(bytes);
    if (progress == CommandReader::Progress::partial) {
      PEER_LINK_LOG(function, "clientPtr:%ld readOffset:%d readLen:%d readHead:%d readData:%d warning", long(handle),
                    int(reader->offset()), int(target.wanted), int(reader->headerPending()),
                    int(reader->payloadPending()));
    } else if (progress == CommandReader::Progress::frame) {
      postCommandEvent(state, *reader, reader->takeFrame());
    }
    return submitStep(state, std::move(reader), v1 ? "clientCommandRead-" : "clientCommandReadV3-");
  }
  IdleLoops::instance().park(ReadStep(state, std::move(reader)));
}

void startReadLoop(const std::shared_ptr<PluginState>& state, ClientRef client) {
  const bool v3 = client_interface_version(client.get()) == 3;
  // From here the loop's steps carry the reference; endLoop or stopLoop drops it.
  PeerClient* loop = client.release();
  auto reader = std::make_unique<CommandReader>(toHandle(loop), v3 ? CommandReader::Kind::v3 : CommandReader::Kind::v1);
  submitStep(state, std::move(reader), v3 ? "client_connect_v3-" : "client_connect-");
}

}  // namespace peer_link
