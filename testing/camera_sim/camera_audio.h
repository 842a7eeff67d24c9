#pragma once
// The camera's other sound forms: its ADPCM variant (the station's own: no outside coder speaks
// it), AAC through FFmpeg's native encoder (raw access units, or ADTS), and the talk records the
// station sends, decoded into a WAV file (--talk-wav).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Types 6 (ADPCM), 9 (AAC raw, 8 kHz), 10 (AAC ADTS, 8 kHz), 13 (AAC raw, 16 kHz).
bool cameraAudioType(int type);
// The length of one coded frame of the type in ms: 40, or one AAC frame of 1024 samples.
int audioFrameMs(int type);

// `count` frames of the 1 kHz tone; for ADPCM `states` gets the coder's state before each frame as
// the header's bytes 28-31 carry it (predictor low, step index high), for the others it is empty.
std::vector<std::string> encodeCameraAudio(int type, int count, std::string &error, std::vector<uint32_t> *states);
// The state words of the shared one-second loop of the type (empty for types without state).
const std::vector<uint32_t> &audioLoopStates(int type);

// The ADPCM variant: multiplying delta, wrapping 16-bit predictor, high nibble first.
struct AdpcmState {
  int16_t predictor = 0;
  int16_t index = 0;
};
std::string adpcmEncode(const int16_t *samples, size_t count, AdpcmState &state);
void adpcmDecode(const uint8_t *codes, size_t bytes, AdpcmState &state, std::vector<int16_t> &out);

// --talk-wav: every talk record read is decoded (codec byte 27: 7 A-law, 0 ADPCM) and appended to
// the WAV file, whose header is kept up to date after each record. Thread-safe; a no-op until
// opened.
bool talkWavOpen(const std::string &path);
void talkWavAdd(const uint8_t *record, size_t size);
