// The still-picture cache: pictures shown again come from memory, what it keeps stays within its
// size however many pictures pass through it, and it lets go of them all when asked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scene/module/image_loader.h"

namespace ppcs {
namespace {

// A folder of its own, gone with its files at the end of the case.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pictures.XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  bool isValid() const { return !path.empty(); }
  std::string filePath(const std::string& name) const { return path + "/" + name; }
};

size_t CostOf(int width, int height) {
  const size_t chroma = size_t((width + 1) / 2) * size_t((height + 1) / 2);
  return size_t(width) * size_t(height) * 5 + 2 * chroma;  // BGRA and I420
}

// A grey picture as PPM, of the given shade.
std::string WritePicture(const TempDir& dir, const std::string& name, int width, int height, int shade) {
  const std::string path = dir.filePath(name + ".ppm");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  const std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 3, (unsigned char)shade);
  std::fwrite(pixels.data(), 1, pixels.size(), f);
  std::fclose(f);
  return path;
}

TEST(PictureCache, KeepsTheRecentlyUsedWithinItsSize) {
  // Pictures of which two fit in the cache and three do not.
  constexpr int kWidth = 1024;
  int height = 2;
  while (CostOf(kWidth, height + 2) * 5 <= kImageCacheBytes * 2) height += 2;
  ASSERT_GT(CostOf(kWidth, height) * 3, kImageCacheBytes);
  ASSERT_LE(CostOf(kWidth, height) * 2, kImageCacheBytes);
  int bigHeight = height;
  while (CostOf(kWidth, bigHeight) <= kImageCacheBytes) bigHeight += 64;

  struct Case {
    const char* what;
    std::vector<std::string> loads;                       // in turn; "big" is larger than the whole cache
    std::vector<std::pair<std::string, bool>> keptAfter;  // loaded once more, in turn: whether it came from memory
  };
  const Case cases[] = {
      {"the least recently used goes for a third", {"a", "b", "a", "c"}, {{"c", true}, {"a", true}, {"b", false}}},
      {"one larger than the cache is not kept and takes nothing", {"a", "big"}, {{"a", true}, {"big", false}}},
  };
  int shade = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.isValid());
    std::map<std::string, std::string> paths;
    std::map<std::string, std::shared_ptr<const BgraImage>> first;  // held: a new decode gets new memory
    for (const std::string& name : c.loads) {
      if (!paths.count(name))
        paths[name] = WritePicture(dir, name, kWidth, name == "big" ? bigHeight : height, 16 + shade++ % 200);
      auto image = LoadImageBgra(paths[name]);
      ASSERT_TRUE(image) << name;
      if (!first.count(name)) first[name] = image;
    }
    for (const auto& [name, kept] : c.keptAfter) {
      auto again = LoadImageBgra(paths[name]);
      ASSERT_TRUE(again) << name;
      EXPECT_EQ(again == first[name], kept) << name;
      EXPECT_EQ(again->pixels, first[name]->pixels) << name;
    }
  }
}

TEST(PictureCache, APictureChangedOnDiskIsDecodedAgain) {
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = WritePicture(dir, "p", 64, 32, 40);
  auto before = LoadImageBgra(path);
  ASSERT_TRUE(before);
  ASSERT_EQ(WritePicture(dir, "p", 64, 48, 200), path);  // another size: the file's size changes
  auto after = LoadImageBgra(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->height, 48u);
  EXPECT_NE(after->pixels, before->pixels);
  EXPECT_FALSE(LoadImageBgra(dir.filePath("missing.ppm")));
}

TEST(PictureCache, LetsGoOfEveryPictureWhenAskedAndDecodesThemAgainLater) {
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  ForgetPictures();  // what earlier cases left
  const std::string a = WritePicture(dir, "a", 64, 32, 40), b = WritePicture(dir, "b", 30, 20, 90);
  auto held = LoadImageBgra(a);
  ASSERT_TRUE(held);
  ASSERT_TRUE(LoadImageBgra(b));
  ASSERT_EQ(LoadImageBgra(a), held) << "kept before it is let go";

  EXPECT_EQ(ForgetPictures(), CostOf(64, 32) + CostOf(30, 20));
  EXPECT_EQ(ForgetPictures(), 0u) << "nothing is kept after";
  // A picture a caller holds stays whole; the next load decodes the file again and keeps it.
  EXPECT_EQ(held->pixels.size(), size_t(64) * 32 * 4);
  auto again = LoadImageBgra(a);
  ASSERT_TRUE(again);
  EXPECT_NE(again, held);
  EXPECT_EQ(again->pixels, held->pixels);
  EXPECT_EQ(LoadImageBgra(a), again);
  EXPECT_EQ(ForgetPictures(), CostOf(64, 32));
}

}  // namespace
}  // namespace ppcs
