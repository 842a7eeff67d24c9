// Whether a camera's new picture differs from the one shown: an encoder's refinements of a still
// scene do not count, a change beyond them in any sample of any plane does.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

extern "C" {
#include <libavutil/frame.h>
}

#include "scene/module/still_picture.h"

namespace ppcs {
namespace {

// Checks SameStillPicture on pairs of frames held in memory. Frame owns one AVFrame and frees it
// when it goes out of scope, so pass it by reference: a copy would free the same picture twice.
// Paint gives both frames identical samples, then a case alters one, so that change is their only
// difference.
struct Frame {
  AVFrame* f = av_frame_alloc();
  // Format and size have to be set first: av_frame_get_buffer works out the planes from them.
  Frame(AVPixelFormat format, int width, int height) {
    f->format = format;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    // Rows padded past the picture: padding never counts.
    for (int p = 0; p < 4 && f->buf[p]; ++p) std::memset(f->buf[p]->data, 0xEE, f->buf[p]->size);
  }
  ~Frame() { av_frame_free(&f); }
  // x counts bytes, not samples: in a 10-bit plane, x = 10 is the low byte of sample 5.
  uint8_t& at(int plane, int x, int y) { return f->data[plane][y * f->linesize[plane] + x]; }
};

// A picture with detail: every sample different from its neighbours.
void Paint(Frame& frame) {
  const AVFrame* f = frame.f;
  const bool yuv = f->format == AV_PIX_FMT_YUV420P;
  for (int p = 0; p < (yuv ? 3 : 1); ++p) {
    // Formats other than YUV420P get one plane at two bytes a sample: 90 wide gives 180 bytes a
    // row. 10-bit chroma keeps the constructor's 0xEE, equal in both frames.
    const int w = yuv && p ? f->width / 2 : (yuv ? f->width : f->width * 2);
    const int h = yuv && p ? f->height / 2 : f->height;
    // Values run from 40 to 209, so small changes either way do not wrap around in uint8_t.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) frame.at(p, x, y) = uint8_t(40 + (x * 7 + y * 13 + p * 50) % 170);
  }
}

TEST(StillPicture, SameWithinTheToleranceInEverySample) {
  struct Case {
    const char* what;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    std::function<void(Frame&)> change;
    bool same;
  };
  constexpr int t = kStillTolerance;
  const Case cases[] = {
      {"the same picture", AV_PIX_FMT_YUV420P, [](Frame&) {}, true},
      {"refined: one level up and down all over", AV_PIX_FMT_YUV420P,
       [](Frame& n) {
         // Starting at y % 2 keeps x + y even, so every other sample changes, by +1 where the sum
         // divides by 4 and by -1 elsewhere.
         for (int y = 0; y < 64; ++y)
           for (int x = y % 2; x < 90; x += 2) n.at(0, x, y) += (x + y) % 4 == 0 ? 1 : -1;
       },
       true},
      {"luma at the tolerance", AV_PIX_FMT_YUV420P, [](Frame& n) { n.at(0, 89, 63) += t; }, true},
      {"luma past the tolerance in one sample", AV_PIX_FMT_YUV420P, [](Frame& n) { n.at(0, 89, 63) += t + 1; }, false},
      {"luma past the tolerance, darker", AV_PIX_FMT_YUV420P, [](Frame& n) { n.at(0, 0, 0) -= t + 1; }, false},
      {"blue chroma past the tolerance", AV_PIX_FMT_YUV420P, [](Frame& n) { n.at(1, 44, 31) += t + 1; }, false},
      {"red chroma past the tolerance", AV_PIX_FMT_YUV420P, [](Frame& n) { n.at(2, 0, 31) -= t + 1; }, false},
      {"padding past the picture's rows", AV_PIX_FMT_YUV420P,
       [](Frame& n) {
         // With a linesize of exactly 90, this byte would be the first sample of row 11.
         if (n.f->linesize[0] > 90) n.at(0, 90, 10) ^= 0xFF;
       },
       true},
      {"another colour range", AV_PIX_FMT_YUV420P, [](Frame& n) { n.f->color_range = AVCOL_RANGE_JPEG; }, false},
      {"10-bit samples compared exactly", AV_PIX_FMT_YUV420P10LE, [](Frame& n) { n.at(0, 10, 10) ^= 1; }, false},
      {"10-bit samples, the same", AV_PIX_FMT_YUV420P10LE, [](Frame&) {}, true},
  };
  for (const Case& c : cases) {
    Frame shown(c.format, 90, 64), next(c.format, 90, 64);
    Paint(shown);
    Paint(next);
    c.change(next);
    EXPECT_EQ(SameStillPicture(next.f, shown.f), c.same) << c.what;
  }
}

TEST(StillPicture, NoPictureOrAnotherShapeIsNotTheSame) {
  Frame shown(AV_PIX_FMT_YUV420P, 90, 64);
  Paint(shown);
  // nv12 stays unpainted: Paint would write 180 bytes into each 90-byte luma row.
  Frame wider(AV_PIX_FMT_YUV420P, 92, 64), nv12(AV_PIX_FMT_NV12, 90, 64);
  Paint(wider);
  // Allocated without buffers: a frame that exists but holds no picture, unlike nullptr.
  AVFrame* empty = av_frame_alloc();
  EXPECT_FALSE(SameStillPicture(wider.f, shown.f));
  EXPECT_FALSE(SameStillPicture(nv12.f, shown.f));
  EXPECT_FALSE(SameStillPicture(shown.f, empty)) << "nothing shown yet";
  EXPECT_FALSE(SameStillPicture(shown.f, nullptr));
  EXPECT_FALSE(SameStillPicture(nullptr, shown.f));
  av_frame_free(&empty);
}

}  // namespace
}  // namespace ppcs
