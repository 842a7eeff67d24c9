#include <QImage>
#include <gtest/gtest.h>

#include <cmath>

#include "app/wall/last_pictures.h"

namespace {

// One byte a pixel: the budget's pictures are large.
QImage filled(int width, int height, int grey) {
  QImage image(width, height, QImage::Format_Grayscale8);
  image.fill(QColor(grey, grey, grey));
  return image;
}

// A cell's part of the wall frame: each quarter of a 2 x 2 wall, and nothing for a cell the
// layout does not have.
TEST(LastPictures, ACellsPictureIsItsPartOfTheWallFrame) {
  QImage frame(400, 200, QImage::Format_RGB32);
  const QRgb colours[] = {qRgb(200, 0, 0), qRgb(0, 200, 0), qRgb(0, 0, 200), qRgb(200, 200, 0)};
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) frame.setPixel(x, y, colours[(y / 100) * 2 + x / 200]);
  for (int i = 0; i < 4; ++i) {
    const QImage cell = cellPicture(frame, Layout::g2x2, i);
    EXPECT_EQ(cell.size(), QSize(200, 100)) << i;
    EXPECT_EQ(cell.pixel(0, 0), colours[i]) << i;
    EXPECT_EQ(cell.pixel(199, 99), colours[i]) << i;
  }
  EXPECT_TRUE(cellPicture(frame, Layout::g2x2, 4).isNull());
  EXPECT_TRUE(cellPicture(QImage(), Layout::g2x2, 0).isNull());
}

TEST(LastPictures, KeptAWhileAndTheOldestGoFirstOverTheBudget) {
  using Clock = LastPictures::Clock;
  const Clock::time_point t0 = Clock::now();
  LastPictures pictures;
  pictures.keep("A", filled(4, 4, 1), t0);
  EXPECT_EQ(pictures.of("A", t0 + LastPictures::kKeep).pixel(0, 0), qRgb(1, 1, 1));
  EXPECT_TRUE(pictures.of("A", t0 + LastPictures::kKeep + std::chrono::seconds(1)).isNull());
  EXPECT_TRUE(pictures.of("B", t0).isNull());
  // A newer picture replaces the older; a null one keeps nothing new.
  pictures.keep("A", filled(4, 4, 9), t0 + std::chrono::seconds(1));
  pictures.keep("B", QImage(), t0 + std::chrono::seconds(1));
  EXPECT_EQ(pictures.of("A", t0 + std::chrono::seconds(2)).pixel(0, 0), qRgb(9, 9, 9));
  EXPECT_TRUE(pictures.of("B", t0 + std::chrono::seconds(2)).isNull());
  pictures.forget("A");
  EXPECT_TRUE(pictures.of("A", t0 + std::chrono::seconds(2)).isNull());

  // Three pictures of a third of the budget and a bit: the first goes when the third comes; a
  // picture larger than the whole budget is still kept, alone.
  const int side = int(std::sqrt(double(LastPictures::kMostPixels) / 3)) + 8;
  pictures.keep("A", filled(side, side, 1), t0);
  pictures.keep("B", filled(side, side, 2), t0 + std::chrono::seconds(1));
  EXPECT_FALSE(pictures.of("A", t0 + std::chrono::seconds(1)).isNull());
  pictures.keep("C", filled(side, side, 3), t0 + std::chrono::seconds(2));
  EXPECT_TRUE(pictures.of("A", t0 + std::chrono::seconds(2)).isNull());
  EXPECT_FALSE(pictures.of("B", t0 + std::chrono::seconds(2)).isNull());
  EXPECT_FALSE(pictures.of("C", t0 + std::chrono::seconds(2)).isNull());
  EXPECT_LE(pictures.pixels(), LastPictures::kMostPixels);
  pictures.keep("D", filled(side * 2, side * 2, 4), t0 + std::chrono::seconds(3));
  EXPECT_FALSE(pictures.of("D", t0 + std::chrono::seconds(3)).isNull());
  EXPECT_TRUE(pictures.of("B", t0 + std::chrono::seconds(3)).isNull());
  EXPECT_TRUE(pictures.of("C", t0 + std::chrono::seconds(3)).isNull());
}

}  // namespace
