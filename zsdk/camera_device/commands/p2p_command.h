#pragma once
// Writing CGI requests and waiting for their replies. A reply event goes to the oldest pending
// wait whose predicate accepts it; a wait that gets none in time answers ok false. UI thread.
// A large reply is matched and parsed on a worker, then handed over on the UI thread: the waits
// registered when it came are the ones that may take it.
#include "zsdk/async/completer.h"
#include "zsdk/camera_device/commands/command_result.h"

#include <QStringList>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

class CameraDevice;

using CommandPredicate = std::function<bool(int replyNumber, const QByteArray &data)>;

class P2PCommand {
 public:
  explicit P2PCommand(CameraDevice &device) : d_(device) {}

  // False unless the P2P link is online; one retry when the plugin does not answer true.
  QCoro::Task<bool> writeCgi(QString cgi, int timeoutSeconds = 5);
  QCoro::Task<CommandResult> waitCommandResult(CommandPredicate predicate, int seconds);

  // A wait registered before its request is written, so that a fast reply is never missed.
  struct Wait {
    uint64_t id = 0;
    zsdk::Completer<CommandResult> done;
  };
  // A fallback wait takes a reply only when no other pending wait accepts it.
  Wait registerWait(CommandPredicate predicate, int seconds, bool fallback = false);
  void dropWait(uint64_t id);
  // Registers the wait, writes `cgi` through CameraDevice::writeCgi and answers the reply (ok
  // false on a time-out); nothing, with the wait dropped, when the write is refused.
  QCoro::Task<std::optional<CommandResult>> request(QString cgi, CommandPredicate predicate, int seconds,
                                                    bool fallback = false);

  void setCommandListener();
  void removeCommandListener();
  void onCommandListener(int replyNumber, const QByteArray &data);
  size_t pendingWaits() const { return waits_.size(); }
  // Replies of this many bytes or more are matched and parsed off the UI thread.
  static constexpr qsizetype kParseAsideBytes = 256 * 1024;
  // Starts a wait's time-out: by default a timer on the UI thread. A test may keep the time-outs
  // and run them itself.
  using TimeoutStart = std::function<void(int milliseconds, std::function<void()> expire)>;
  void setTimeoutStart(TimeoutStart start) { timeoutStart_ = std::move(start); }

  // Accepts replies with this number.
  static CommandPredicate replyNumber(int number);
  static CommandPredicate anyReply();
  // Accepts 24785 replies whose text is valid UTF-8 and contains every one of `needles`.
  static CommandPredicate transCmd(QStringList needles);
  // The reply's text when it is strict UTF-8.
  static std::optional<QString> strictUtf8(const QByteArray &data);

 private:
  struct Condition {
    uint64_t id;
    CommandPredicate predicate;
    zsdk::Completer<CommandResult> done;
    bool fallback = false;
  };
  void _parseAside(int replyNumber, const QByteArray &data);
  // Completes the first of `accepting` (wait ids, in the order they would be tried) still waiting.
  void _deliver(const std::vector<uint64_t> &accepting, CommandResult result);

  CameraDevice &d_;
  std::vector<Condition> waits_;
  uint64_t lastWaitId_ = 0;
  TimeoutStart timeoutStart_;
};
