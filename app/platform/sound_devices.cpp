#include "app/platform/sound_devices.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThread>

#include <mutex>

#include <portaudio.h>

namespace {

// The station's own looks never overlap; PortAudio counts its initialisations, so a device
// already open elsewhere in the process stays open.
std::mutex g_looking;

SoundDevices _look() {
  std::lock_guard<std::mutex> lock(g_looking);
  SoundDevices found;
  if (Pa_Initialize() != paNoError) return found;
  found.input = Pa_GetDefaultInputDevice() != paNoDevice;
  found.output = Pa_GetDefaultOutputDevice() != paNoDevice;
  Pa_Terminate();
  return found;
}

}  // namespace

QCoro::Task<SoundDevices> findSoundDevices() {
  QPromise<SoundDevices> promise;
  QFuture<SoundDevices> future = promise.future();
  QThread *worker = QThread::create([promise = std::move(promise)]() mutable {
    promise.start();
    promise.addResult(_look());
    promise.finish();
  });
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
  auto finished = qCoro(future).waitForFinished();
  co_await finished;
  co_return future.result();
}
