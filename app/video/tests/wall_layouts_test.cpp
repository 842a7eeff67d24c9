/*
 * Pins the catalogue of wall layouts, the fallback of a look-up by id, the layout chosen for a
 * number of cameras under a cap, and the picture quality that goes with a layout.
 */
#include <gtest/gtest.h>

#include "app/video/wall_video.h"
#include "app/wall/wall_layouts.h"

namespace {

TEST(WallLayouts, CatalogueAndLookUp) {
  QStringList ids;
  for (const auto& entry : wallLayouts()) {
    ids.append(entry.id);
    EXPECT_EQ(entry.label, entry.id);
  }
  EXPECT_EQ(ids, (QStringList{"1", "4", "1+5", "1+7", "9", "2+8", "1+12", "16", "25", "36", "49", "64"}));
  // Ids match exactly: an unknown, empty or blank-ended id gives layout "4".
  const std::pair<const char*, const char*> lookups[] = {
      {"3", "4"}, {"", "4"}, {"1+5 ", "4"}, {"1+12", "1+12"}, {"64", "64"}};
  for (const auto& [id, want] : lookups) EXPECT_EQ(layoutById(id).id, want) << id;
  EXPECT_EQ(layoutById("1+12").layout, Layout::s1p12);
}

TEST(WallLayouts, FitAndQuality) {
  // Five cameras get "9", not the tighter "1+5", so that one is passed over. Past the cap the cap
  // wins: 200 cameras stay at 36.
  const std::tuple<int, int, const char*> fits[] = {{0, 36, "1"},   {5, 36, "9"},    {16, 36, "16"},
                                                    {17, 36, "25"}, {200, 36, "36"}, {20, 16, "16"}};
  for (const auto& [count, cap, want] : fits) EXPECT_EQ(fitLayout(count, cap).id, want) << count << "/" << cap;
  const std::pair<Layout, Quality> qualities[] = {{Layout::g1x1, Quality::high},     {Layout::g2x2, Quality::high},
                                                  {Layout::s1p5, Quality::general},  {Layout::g4x4, Quality::general},
                                                  {Layout::s1p12, Quality::general}, {Layout::g5x5, Quality::low},
                                                  {Layout::g8x8, Quality::low}};
  for (const auto& [layout, want] : qualities)
    EXPECT_EQ(WallVideo::qualityFor(layout), want) << layout.name().toStdString();
}

}  // namespace
