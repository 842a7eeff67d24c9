// Release of the wall at sign-out, with the toolkit's real registrar: the scenes and position
// sources leave libobs while nothing holds them, libobs stops, and the next start begins it again
// and makes and draws them again.
// Canvas 640 x 360, layout type 1: cells of 320 x 180.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "compositor_textures.h"
#include "scene/module/ppcs_user_call.h"
#include "started_compositor.h"
#include "threadkit/heap_trim.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

constexpr int kEmpty[3] = {40, 60, 120};

bool FourPlaceholders(const h::Image& image) {
  for (int cell = 0; cell < 4; ++cell) {
    const uint32_t x = 160 + 320 * uint32_t(cell % 2), y = 90 + 180 * uint32_t(cell / 2);
    if (!h::Near(image, x, y, kEmpty[0], kEmpty[1], kEmpty[2], 6)) return false;
  }
  return true;
}

// Sources of the wall in libobs (scenes and private sources included), by name.
int WallSources() {
  if (!obs_initialized()) return 0;
  int count = 0;
  obs_enum_all_sources(
      [](void* param, obs_source_t* source) {
        const char* name = obs_source_get_name(source);
        for (const char* prefix :
             {"Split", "default_ppcs.", "liveplay-", "__shared_scene_grid_", "single_item_scene", "LiveExpansion."})
          if (name && std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
            ++*static_cast<int*>(param);
            break;
          }
        return true;
      },
      &count);
  return count;
}

// The bytes of still pictures the last release let go, as its log line says; -1 without one.
long long ReleasedPictureBytes() {
  long long bytes = -1;
  for (const std::string& line : h::LogLines()) {
    const size_t at = line.find("Compositor released its scenes:");
    size_t scenes = 0, sources = 0;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at,
                    "Compositor released its scenes: %zu scenes, %zu sources, %lld bytes of pictures", &scenes,
                    &sources, &bytes) != 3)
      bytes = -1;
  }
  return bytes;
}

bool Unregister(VideoLayoutManager* m, int64_t id) {
  bool answered = false, ok = false;
  m->UnRenderRegisterScene(id, -1, [&](bool done) {
    answered = true;
    ok = done;
  });
  return h::PumpUntil([&] { return answered; }, 10000) && ok;
}

// Alive: a strong reference could still be taken.
bool Alive(obs_weak_source_t* weak) {
  obs_source_t* source = obs_weak_source_get_source(weak);
  obs_source_release(source);
  return source != nullptr;
}

TEST(WallRelease, TheScenesGoWhenNothingHoldsThemAndTheNextStartDrawsThemAgain) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int built = WallSources();
  ASSERT_GT(built, 64);
  const uint64_t asked = m->StartCount();
  int position = 2;
  ASSERT_NE(m->BindPositionSource("-87-0", &position, 0), nullptr);
  obs_weak_source_t* bound = obs_source_get_weak_source(m->PositionSource(0, position));
  obs_weak_source_t* page = obs_source_get_weak_source(obs_scene_get_source(m->PageScene(1, 0, 0)));
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 0);

  // Kept while a texture draws from them, while a device holds a position, and when a start-up
  // came after the release was asked for.
  EXPECT_FALSE(m->ReleaseScenes(asked, [] { return true; }));
  ASSERT_TRUE(Unregister(m, id));
  EXPECT_FALSE(m->ReleaseScenes(asked, [] { return false; }));
  EXPECT_FALSE(m->ReleaseScenes(asked - 1, [] { return true; }));
  EXPECT_TRUE(m->EngineActive());
  EXPECT_EQ(WallSources(), built);

  const uint64_t trims = threadkit::heapTrimsAsked();
  ASSERT_TRUE(m->ReleaseScenes(asked, [] { return true; }));
  EXPECT_TRUE(h::LogContains("Compositor released its scenes"));
  // What the stopped library freed goes back to the system.
  EXPECT_GT(threadkit::heapTrimsAsked(), trims) << "the release leaves the library's freed memory in the arenas";
  EXPECT_EQ(WallSources(), 0);
  EXPECT_FALSE(Alive(bound));
  EXPECT_FALSE(Alive(page));
  obs_weak_source_release(bound);
  obs_weak_source_release(page);
  EXPECT_FALSE(m->EngineActive());
  EXPECT_EQ(m->PositionCount(), 0);
  EXPECT_EQ(m->PositionSource(0, 0), nullptr);
  EXPECT_EQ(m->PageScene(1, 0, 0), nullptr);
  // The positions' placeholder pictures went from the module's cache with them (the module itself
  // goes as the library stops, below).
  EXPECT_GT(ReleasedPictureBytes(), 0);
  EXPECT_EQ(m->CurrentOutputSource(), nullptr);
  // The library stopped with its graphics: nothing of it runs while signed out.
  EXPECT_FALSE(obs_initialized()) << "the compositing library keeps running";
  // Nothing to draw from or bind to; a second release finds nothing to do.
  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 0, 0), -1);
  position = 0;
  EXPECT_EQ(m->BindPositionSource("-87-0", &position, 0), nullptr);
  EXPECT_FALSE(m->ExpandLiveSourcePool(128));
  EXPECT_TRUE(m->ReleaseScenes(m->StartCount(), [] { return true; }));

  // The next sign-in's start begins the library again and makes each once again, and the wall's
  // texture shows its placeholders as the first start's did.
  const h::Fixture fixture = h::MakeFixture();
  ASSERT_TRUE(m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}));
  EXPECT_TRUE(obs_initialized());
  EXPECT_FALSE(h::LogContains("Tried to call obs_startup more than once"));
  EXPECT_TRUE(m->EngineActive());
  EXPECT_EQ(WallSources(), built);
  obs_video_info video{};
  ASSERT_TRUE(obs_get_video_info(&video));
  EXPECT_EQ(double(video.fps_num) / video.fps_den, 30.0);
  const int64_t again = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(again, id);
  const h::Image frame = h::WaitForTextureFrame(again, FourPlaceholders, 20000);
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(frame, TVV_BUILD_DIR "/artifacts/scene_texture_after_release.png");
  EXPECT_TRUE(FourPlaceholders(frame));
  GraphicsTasksDone();
  EXPECT_EQ(m->CurrentOutputSource(), obs_scene_get_source(m->PageScene(1, 0, 0)));
  position = 2;
  EXPECT_NE(m->BindPositionSource("-87-0", &position, 0), nullptr);
  EXPECT_TRUE(m->ExpandLiveSourcePool(128));
}

}  // namespace
}  // namespace deck_player
