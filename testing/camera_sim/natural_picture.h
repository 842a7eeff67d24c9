#pragma once
// The natural picture: a street scene with detail everywhere, a slow sway of the view, cars and a
// walker moving through it and sensor noise, painted into YUV 4:2:0 pictures. Everything moves
// in a cycle of `loopFrames`, so that a loop of that many pictures plays without a jump.
#include "camera_sim_colours.h"

#include <cstdint>
#include <memory>

struct AVFrame;

struct Yuv {
  uint8_t y, u, v;
};
// BT.709, limited range.
Yuv toYuv709(camera_sim::Rgb colour);

class NaturalScene {
 public:
  // `variant` picks another street (the lower sensor of a stitched camera).
  NaturalScene(int width, int height, int loopFrames, int variant = 0);
  ~NaturalScene();
  NaturalScene(const NaturalScene &) = delete;
  NaturalScene &operator=(const NaturalScene &) = delete;

  // Paints picture `index` of the cycle into rows [top, top + height) of `frame`.
  void paint(AVFrame *frame, int top, int index) const;

 private:
  struct World;
  std::unique_ptr<World> world_;
};

// A device's tint: a shift of the chroma planes towards its colour (luma untouched, so the
// picture's detail and number blocks stay as they are).
struct ChromaShift {
  int u = 0;
  int v = 0;
};
ChromaShift tintOf(camera_sim::Rgb colour);
// Adds `shift` to the chroma of rows [top, top + rows) of `frame`.
void applyTint(AVFrame *frame, int top, int rows, ChromaShift shift);
