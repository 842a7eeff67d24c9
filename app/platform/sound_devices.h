#pragma once
// Whether this PC has a microphone and a sound output, as talk and listening will find them
// (PortAudio's default input and output devices). Asked before the station sends a camera
// anything, so that a PC without one says so instead of a camera seeming to refuse.
#include <QCoro/QCoroTask>

struct SoundDevices {
  bool input = false;   // a microphone
  bool output = false;  // speakers or headphones
};

// Looks on a thread of its own (opening the audio library can take a while); answers on the
// calling thread.
QCoro::Task<SoundDevices> findSoundDevices();

// The same look, on the calling thread (any thread): blocks while the audio library starts.
SoundDevices lookForSoundDevices();
