#pragma once
// Whether a camera's new picture shows anything the shown one does not. A camera over a still scene
// keeps sending pictures, and its encoder keeps refining them: the decoded pictures differ from
// one another by a level or two here and there, and by a few more at each key frame, though
// nothing in the scene moved. Such a picture is not handed over, so that nothing is drawn again.
// It is compared with the picture handed over last (not the one decoded before it), so a slow
// change adds up and shows once it passes the tolerance.
extern "C" {
struct AVFrame;
}

namespace ppcs {

// The largest difference of a sample, in levels of an 8-bit sample, that still counts as the same
// picture: well above an encoder's refinements of a still scene (up to 8 measured at key frames),
// too small to see in a wall tile.
constexpr int kStillTolerance = 12;

// True when `next` and `shown` are the same picture: the same size, format and colours, and every
// sample within `tolerance` levels (formats of more than 8 bits a sample are compared exactly).
bool SameStillPicture(const AVFrame* next, const AVFrame* shown, int tolerance = kStillTolerance);

}  // namespace ppcs
