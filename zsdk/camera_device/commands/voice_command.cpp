/*
 * Starts and stops the talk audio stream, repeating a request that gets no reply. send launches a
 * numbered chain of attempts and returns once the first write is done, while the chain goes on
 * waiting and resending by itself.
 */
#include "zsdk/camera_device/commands/voice_command.h"

#include "zsdk/camera_device/camera_device.h"

namespace {

// Numbers run from 0 to 3: with no reply at all, the sends start about 3 s apart and the last wait
// ends after roughly 12 s.
constexpr int kLastResend = 3;

// One send and, when it was written, its wait; a failed wait sends again up to number 3.
QCoro::Task<bool> _sendNumbered(std::shared_ptr<CameraDevice> device, QString cgi, int number,
                                zsdk::Completer<bool> firstWrite) {
  P2PCommand &commands = device->p2pCommand();
  const P2PCommand::Wait wait = commands.registerWait(P2PCommand::replyNumber(24625), 3);
  const bool written = co_await device->writeCgi(cgi);
  // Resends complete it again, but send has already gone on with the first result.
  firstWrite.complete(written);
  if (!written) {
    commands.dropWait(wait.id);
    co_return false;
  }
  const CommandResult reply = co_await wait.done;
  if (!reply.ok && number < kLastResend) co_await _sendNumbered(device, cgi, number + 1, firstWrite);
  co_return true;
}

}  // namespace

QCoro::Task<bool> VoiceCommand::send(QString cgi) {
  auto self = d_.keepCamera();
  zsdk::Completer<bool> firstWrite;
  // Not awaited on purpose: a QCoro task starts at once and runs on after its Task object is gone.
  // The shared pointer passed in keeps the camera alive meanwhile.
  _sendNumbered(self, cgi, 0, firstWrite);
  const bool written = co_await firstWrite;
  co_return written;
}

QCoro::Task<bool> VoiceCommand::startSoundStream() {
  auto self = d_.keepCamera();
  const std::optional<StatusResult> &status = d_.status().getStatus();
  if (!status) co_return false;
  // An absent key or "0" means no; any other text counts as support.
  const bool g711a = status->support_g711a && *status->support_g711a != QString::fromUtf8("0");
  const QString cgi = g711a ? QString::fromUtf8("audiostream.cgi?streamid=7&")
                            : QString::fromUtf8("audiostream.cgi?streamid=1&adpcm_ver=1&");
  const bool written = co_await send(cgi);
  co_return written;
}

QCoro::Task<bool> VoiceCommand::stopSoundStream() {
  auto self = d_.keepCamera();
  const QString cgi = QString::fromUtf8("audiostream.cgi?streamid=16&");
  const bool written = co_await send(cgi);
  co_return written;
}
