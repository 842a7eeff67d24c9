#include "app/platform/sound_devices.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThread>

#include <portaudio.h>

#include "portaudio_use.h"

SoundDevices lookForSoundDevices() {
  // A use of its own: a player's stream open meanwhile keeps PortAudio started, and the start
  // never runs beside another thread's.
  const PortAudioUse use;
  SoundDevices found;
  if (!use.held()) return found;
  found.input = Pa_GetDefaultInputDevice() != paNoDevice;
  found.output = Pa_GetDefaultOutputDevice() != paNoDevice;
  return found;
}

QCoro::Task<SoundDevices> findSoundDevices() {
  QPromise<SoundDevices> promise;
  QFuture<SoundDevices> future = promise.future();
  QThread *worker = QThread::create([promise = std::move(promise)]() mutable {
    promise.start();
    promise.addResult(lookForSoundDevices());
    promise.finish();
  });
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
  auto finished = qCoro(future).waitForFinished();
  co_await finished;
  co_return future.result();
}
