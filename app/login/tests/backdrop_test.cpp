#include <gtest/gtest.h>

#include "app/login/qr_pane.h"
#include "app/login/wall_backdrop.h"

TEST(WallBackdrop, GridAndDrift) {
  const QSizeF size(1440, 900);
  const double g = 0.006 * 1440, w = (1440 - 8 * g) / 9, h = 9 * w / 16;
  EXPECT_DOUBLE_EQ(_WallBackdrop::tileRect(0, 0, size, 0).left(), -g);
  EXPECT_DOUBLE_EQ(_WallBackdrop::tileRect(2, 3, size, 0).top(), 2 * (h + g));
  EXPECT_DOUBLE_EQ(_WallBackdrop::tileRect(0, 0, size, 0).width(), w);
  EXPECT_EQ(_WallBackdrop::lastRow(size), int(std::ceil(900 / (h + g))));
  // Near the end of a cycle every tile stands where its right neighbour stood at the start.
  for (int j = -1; j < 9; ++j) {
    const QRectF late = _WallBackdrop::tileRect(1, j, size, 1 - 1e-9);
    const QRectF start = _WallBackdrop::tileRect(1, j + 1, size, 0);
    EXPECT_NEAR(late.left(), start.left(), 1e-4);
  }
}

TEST(WallBackdrop, GlowHash) {
  // k = ((17 j + 31 i) * 0x9E3779B1 mod 2^32, low 16 bits) / 65535, negative columns wrapping.
  auto k = [](int i, int j) { return double((uint32_t(17 * j + 31 * i) * 0x9E3779B1u) & 0xFFFFu) / 65535.0; };
  int lit = 0;
  for (int i = 0; i < 12; ++i) {
    for (int j = -1; j <= 9; ++j) {
      EXPECT_DOUBLE_EQ(_WallBackdrop::glow(i, j), k(i, j));
      if (k(i, j) > 0.82) {
        ++lit;
        EXPECT_NEAR(_WallBackdrop::brightness(i, j, 0.25), 0.5 + 0.5 * std::sin(2 * M_PI * (k(i, j) + 0.25)), 1e-12);
      } else {
        EXPECT_EQ(_WallBackdrop::brightness(i, j, 0.25), 0.0);
      }
    }
  }
  EXPECT_GT(lit, 0);
  EXPECT_EQ(_WallBackdrop::glow(0, 0), 0.0);
}

TEST(QrPane, RefreshDelayIsHeldBetween30And240Seconds) {
  EXPECT_EQ(QrPane::refreshDelayMs(600000), 240000);
  EXPECT_EQ(QrPane::refreshDelayMs(70000), 30000);
  EXPECT_EQ(QrPane::refreshDelayMs(180000), 120000);
  EXPECT_EQ(QrPane::refreshDelayMs(-5000), 30000);
  int side = 0;
  const auto modules = QrPane::modules(QStringLiteral("{\"sessionId\":\"abc\"}"), &side);
  EXPECT_GE(side, 21);
  EXPECT_EQ(modules.size(), size_t(side * side));
  EXPECT_TRUE(modules[0]);  // the finder pattern's corner
}
