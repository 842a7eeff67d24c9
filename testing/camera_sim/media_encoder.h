#pragma once
// Real media for the simulated camera, made with FFmpeg's libraries: a moving test pattern that
// shows the frame number as 16 black and white blocks along the top edge, coded as H.264
// (libx264), H.265 (libx265) or JPEG, and a 1 kHz tone coded as G.711.
#include <cstdint>
#include <string>
#include <vector>

enum class VideoCodec { H264, H265, Jpeg };

struct AccessUnit {
    std::string bytes; // one Annex B access unit (parameter sets on key frames) or one JPEG
    bool key = false;
};

struct VideoSize {
    int width = 640;
    int height = 360;
};

// Camera resolution codes of the sizes the camera streams; 255 for a size without a code.
uint8_t resolutionCode(VideoSize size);
// The substream of "livestream.cgi" (4, 2, 1, 100) to its size; 640x360 for anything else.
VideoSize substreamSize(int substream);

// `count` pictures numbered from `firstNumber`, a key frame every 2 s (every picture for JPEG).
// Empty with `error` set when the encoder cannot be opened.
std::vector<AccessUnit> encodeVideo(VideoCodec codec, VideoSize size, int fps, int count, uint32_t firstNumber,
                                    std::string &error);

// The loop that every link of this process streams for a codec, size and rate (4 s, made once
// and shared; thread-safe).
const std::vector<AccessUnit> &videoLoop(VideoCodec codec, VideoSize size, int fps);

// Frames of a 1 kHz tone for the audio type (7, 12 A-law; 14, 15 mu-law; 6 ADPCM; 9, 10, 13 AAC:
// camera_audio.h), `count` of them.
std::vector<std::string> encodeAudio(int audioType, int count, std::string &error);
// One second of it, made once and shared.
const std::vector<std::string> &audioLoop(int audioType);
bool audioTypeSupported(int audioType);
