#pragma once
// The talk audio stream of the camera: started and stopped with a resend while no reply comes.
#include <QString>

#include <qcoro/qcorotask.h>

class CameraDevice;

class VoiceCommand {
 public:
  explicit VoiceCommand(CameraDevice &device) : d_(device) {}

  // "audiostream.cgi?streamid=7&" for G.711 A-law cameras, else "...streamid=1&adpcm_ver=1&";
  // false without a login status. Answers the first write; while a written request gets no
  // 24625 reply in 3 s it is sent again, four times at most.
  QCoro::Task<bool> startSoundStream();
  // "audiostream.cgi?streamid=16&", resent the same way.
  QCoro::Task<bool> stopSoundStream();

 private:
  QCoro::Task<bool> send(QString cgi);
  CameraDevice &d_;
};
