/*
 * Sends CGI requests through the peer link and pairs the replies that come back with the code
 * waiting for them. A caller adds a wait to waits_, writes its request, then awaits the wait's
 * completer; the plugin's listener offers replies to the waits, and a timer ends those left over.
 * Whichever of reply, time-out or dropWait comes first erases the wait, and the others then find
 * no such id. Large replies take a detour through the thread pool, but waits_ itself is touched
 * only on the UI thread.
 */
#include "zsdk/camera_device/commands/p2p_command.h"

#include "zsdk/camera_device/camera_device.h"
#include "zsdk/peer_link/peer_link_api.h"
#include "zsdk/zr_log/zr_log.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QThreadPool>

QCoro::Task<bool> P2PCommand::writeCgi(QString cgi, int timeoutSeconds) {
  // Holds the camera until the coroutine ends, since its other owners may let go of it during the
  // co_awaits below.
  auto self = d_.keepCamera();
  if (d_.p2pConnectState() != ClientConnectState::CONNECT_STATUS_ONLINE) co_return false;
  const int64_t handle = co_await d_.getClientPtr();
  PeerLinkApi &api = PeerLinkApi::getInstance();
  // The plugin reads its write time-out in milliseconds.
  PeerLinkAnswer<bool> written = co_await api.clientWriteCgi(handle, cgi, timeoutSeconds * 1000);
  // Only a plain false is tried again, and only once; an error on either try ends in
  // onPluginError. With the default 5 s, each try is given 5000 ms.
  if (!written.failed() && !written.value) written = co_await api.clientWriteCgi(handle, cgi, timeoutSeconds * 1000);
  if (written.failed()) {
    ZRLog::file(QString::fromUtf8("id:") + d_.deviceId() + QString::fromUtf8(" write refused by the plugin: ") +
                QString::fromStdString(written.error->message));
    d_.onPluginError();
    co_return false;
  }
  co_return written.value;
}

P2PCommand::Wait P2PCommand::registerWait(CommandPredicate predicate, int seconds, bool fallback) {
  Condition condition{++lastWaitId_, std::move(predicate), {}, fallback};
  const Wait wait{condition.id, condition.done};
  waits_.push_back(std::move(condition));
  // The time-out is not cancelled by a reply: it then finds nothing to do.
  auto expire = [this, id = wait.id] {
    // Searched by id because other waits come and go before the timer fires, which would leave a
    // kept iterator invalid.
    for (auto it = waits_.begin(); it != waits_.end(); ++it)
      if (it->id == id) {
        zsdk::Completer<CommandResult> done = it->done;
        waits_.erase(it);
        done.complete(CommandResult{});
        return;
      }
  };
  if (timeoutStart_)
    timeoutStart_(seconds * 1000, std::move(expire));
  else
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &d_, std::move(expire));
  return wait;
}

// Erases without completing, so call it only when nobody is going to await the completer.
void P2PCommand::dropWait(uint64_t id) {
  for (auto it = waits_.begin(); it != waits_.end(); ++it)
    if (it->id == id) {
      waits_.erase(it);
      return;
    }
}

QCoro::Task<CommandResult> P2PCommand::waitCommandResult(CommandPredicate predicate, int seconds) {
  auto self = d_.keepCamera();
  const Wait wait = registerWait(std::move(predicate), seconds);
  co_return co_await wait.done;
}

QCoro::Task<std::optional<CommandResult>> P2PCommand::request(QString cgi, CommandPredicate predicate, int seconds,
                                                              bool fallback) {
  auto self = d_.keepCamera();
  // The time-out starts here, before the write: with 5 s and a write that takes 2 s, 3 s remain
  // for the reply.
  const Wait wait = registerWait(std::move(predicate), seconds, fallback);
  if (!co_await d_.writeCgi(cgi)) {
    dropWait(wait.id);
    co_return std::nullopt;
  }
  co_return co_await wait.done;
}

void P2PCommand::setCommandListener() {
  const int64_t handle = d_.cachedClientPtr();
  // Held weakly, so that a registered listener does not keep the camera alive.
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  PeerLinkApi::getInstance().setCommandListener(handle, [weak](int number, const QByteArray &data) {
    if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
      device->p2pCommand().onCommandListener(number, data);
  });
}

void P2PCommand::removeCommandListener() { PeerLinkApi::getInstance().removeCommandListener(d_.cachedClientPtr()); }

// Called with each reply event, from the event loop; the matched waiter goes on at once.
void P2PCommand::onCommandListener(int replyNumber, const QByteArray &data) {
  if (data.size() >= kParseAsideBytes) {
    _parseAside(replyNumber, data);
    return;
  }
  // Waits for a reply of any number go last, so they never take another command's reply.
  for (const bool fallbackPass : {false, true}) {
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->fallback != fallbackPass || !it->predicate(replyNumber, data)) continue;
      zsdk::Completer<CommandResult> done = it->done;
      // Erased before completing: the waiter resumes inside completeNow and may add or drop waits,
      // which would invalidate the iterator.
      waits_.erase(it);
      done.completeNow(CommandResult{true, replyNumber, data, std::nullopt});
      return;
    }
  }
}

void P2PCommand::_parseAside(int replyNumber, const QByteArray &data) {
  struct Candidate {
    uint64_t id;
    CommandPredicate predicate;
  };
  // The predicates only read the reply: they run on the worker too.
  std::vector<Candidate> candidates;
  // Copied in the order the direct path tries them, so that the worker never has to read waits_.
  for (const bool fallbackPass : {false, true})
    for (const Condition &wait : waits_)
      if (wait.fallback == fallbackPass) candidates.push_back({wait.id, wait.predicate});
  if (candidates.empty()) return;
  std::weak_ptr<P2PBasisDevice> weak = d_.weak_from_this();
  QThreadPool::globalInstance()->start([weak, replyNumber, data, candidates = std::move(candidates)] {
    std::vector<uint64_t> accepting;
    // All matches are kept, not just the first, since that wait may be gone by the time the result
    // reaches the UI thread.
    for (const Candidate &candidate : candidates)
      if (candidate.predicate(replyNumber, data)) accepting.push_back(candidate.id);
    CommandResult result{true, replyNumber, data, std::nullopt};
    if (!accepting.empty()) result.parsed = CommandResult::parse(data);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, accepting = std::move(accepting), result = std::move(result)]() mutable {
          if (auto device = std::static_pointer_cast<CameraDevice>(weak.lock()))
            device->p2pCommand()._deliver(accepting, std::move(result));
        },
        Qt::QueuedConnection);
  });
}

void P2PCommand::_deliver(const std::vector<uint64_t> &accepting, CommandResult result) {
  // With accepting {4, 7} and 4 already timed out, 7 gets the reply; if both are gone, it is
  // dropped.
  for (const uint64_t id : accepting)
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->id != id) continue;
      zsdk::Completer<CommandResult> done = it->done;
      waits_.erase(it);
      done.completeNow(std::move(result));
      return;
    }
}

CommandPredicate P2PCommand::replyNumber(int number) {
  return [number](int reply, const QByteArray &) { return reply == number; };
}

CommandPredicate P2PCommand::anyReply() {
  return [](int, const QByteArray &) { return true; };
}

std::optional<QString> P2PCommand::strictUtf8(const QByteArray &data) {
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Converting to QString is what runs the decoder, so hasError tells nothing before this line.
  // Stateless makes a sequence cut off at the end of the data an error.
  QString text = decoder(data);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

CommandPredicate P2PCommand::transCmd(QStringList needles) {
  return [needles = std::move(needles)](int reply, const QByteArray &data) {
    if (reply != 24785) return false;
    // A reply that is not UTF-8 is simply not this command's: the other waits still see it.
    const std::optional<QString> text = strictUtf8(data);
    if (!text) return false;
    for (const QString &needle : needles)
      if (!text->contains(needle)) return false;
    return true;
  };
}
