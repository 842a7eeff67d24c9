// Start-up of libobs through the manager. libobs starts once per process, so every case runs in a
// process of its own (CTest runs each case alone); a case finding it already started is skipped.
#include <gtest/gtest.h>
#include <obs.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "compositor_harness.h"
#include "scene/video_layout_manager.h"

namespace deck_player {
namespace {

namespace fs = std::filesystem;
namespace h = compositor_harness;

#define NEEDS_FRESH_PROCESS()                            \
  if (VideoLayoutManager::GetInstance()->EngineActive()) \
  GTEST_SKIP() << "libobs already started in this process; run this case on its own"

// Nice value of each thread of this process by name (names are cut to 15 characters).
std::multimap<std::string, int> ThreadNices() {
  std::multimap<std::string, int> nices;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name, stat;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // Fields after the name in parentheses: state is the 3rd, nice the 19th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    nices.emplace(name, std::stoi(field));
  }
  return nices;
}

int SceneCount(VideoLayoutManager* m, int mode, int layout) {
  int n = 0;
  for (int p = 0; p < LayoutPageCount(layout); ++p) n += m->PageScene(layout, mode, p) != nullptr;
  return n;
}

struct CapacityCase {
  const char* name;
  std::vector<int> capacities;
  int expected[3];  // positions made per mode
  bool audio;       // 48000 Hz stereo set up
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class Capacities : public testing::TestWithParam<CapacityCase> {};

TEST_P(Capacities, PositionsScenesAndAudio) {
  NEEDS_FRESH_PROCESS();
  const CapacityCase& c = GetParam();
  h::UseSmallCanvas();
  h::Fixture fixture = h::MakeFixture();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  ASSERT_TRUE(m->InitializeOBS(fixture.dataFolder, 1.0, "", "", c.capacities));
  obs_audio_info oai{};
  EXPECT_EQ(obs_get_audio_info(&oai), c.audio);
  if (c.audio) {
    EXPECT_EQ(oai.samples_per_sec, 48000u);
    EXPECT_EQ(oai.speakers, SPEAKERS_STEREO);
  }
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const int k = c.expected[mode];
    for (int p = 0; p < 256; ++p) EXPECT_EQ(m->PositionSource(mode, p) != nullptr, p < k) << p;
    for (int L = 0; L < kLayoutCount; ++L) {
      const int cells = LayoutCellCount(L);
      EXPECT_EQ(SceneCount(m, mode, L), std::min((k + cells - 1) / cells, LayoutPageCount(L))) << "layout " << L;
    }
  }
  EXPECT_EQ(m->PositionCount(), *std::max_element(c.expected, c.expected + 3));
}

INSTANTIATE_TEST_SUITE_P(Table, Capacities,
                         testing::Values(CapacityCase{"Station", {64, 1, 1}, {64, 1, 1}, false},
                                         CapacityCase{"RecordOnly", {0, 16, 0}, {0, 16, 0}, true},
                                         CapacityCase{"Full", {64, 64, 64}, {64, 64, 64}, false},
                                         CapacityCase{"Empty", {}, {64, 64, 64}, false},
                                         CapacityCase{"TwoEntries", {8, 8}, {64, 64, 64}, false},
                                         CapacityCase{"FourEntries", {8, 8, 8, 8}, {64, 64, 64}, false},
                                         CapacityCase{"RecordWall", {0, 256, 0}, {0, 256, 0}, true},
                                         CapacityCase{"Clamped", {300, -4, 1}, {256, 0, 1}, false}),
                         [](const testing::TestParamInfo<CapacityCase>& info) { return info.param.name; });

TEST(Startup, LogsFoldersOutputAndASecondCall) {
  NEEDS_FRESH_PROCESS();
  h::UseSmallCanvas();
  h::Fixture fixture = h::MakeFixture();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  EXPECT_EQ(m->ChooseGraphicsModule(), "libobs-opengl");
  m->SetViewAdapter(0, 0x1234, "llvmpipe");
  EXPECT_TRUE(h::LogContains("obsIndex=0 luid=0x0000000000001234 name=llvmpipe"));
  ASSERT_TRUE(m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}));
  EXPECT_TRUE(h::LogContains(
      "[LiveSceneD3D11][Adapter] OBS is not using D3D11, module=libobs-opengl, fallback to PixelBuffer"));
  EXPECT_FALSE(m->AdapterGate());
  EXPECT_FALSE(VideoLayoutManager::FindAdapterByLuid(0x1234));
  EXPECT_TRUE(h::LogContains("--------------load-modules--------------"));
  EXPECT_TRUE(h::LogContains("OBS module load failures: none"));
  const std::string config = fixture.configHome + "/com.tovari/Senvyra/osconfig/";
  EXPECT_EQ(m->ConfigFolder(), config);
  EXPECT_TRUE(fs::exists(config + "basic.ini"));
  EXPECT_TRUE(fs::is_directory(fixture.configHome + "/Senvyra"));
  obs_source_t* output = obs_get_output_source(0);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(obs_source_get_name(output), "Split4.Scene_0-0");
  obs_source_release(output);
  // libobs draws the output scene into its own canvas every frame, and nothing reads that canvas:
  // it stays tiny, while the wall's textures keep the manager's canvas.
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  EXPECT_LE(uint64_t(ovi.base_width) * ovi.base_height, 64u * 36u);
  EXPECT_LE(uint64_t(ovi.output_width) * ovi.output_height, 64u * 36u);
  EXPECT_EQ(ovi.fps_num, 30u);
  EXPECT_EQ(ovi.fps_den, 1u);
  EXPECT_EQ(m->CanvasWidth(), 640u);
  EXPECT_EQ(m->CanvasHeight(), 360u);
  for (const char* id : {"ppcs_source", "color_source", "image_source", "ffmpeg_source"})
    EXPECT_NE(obs_source_get_display_name(id), nullptr) << id;

  // A second call touches no folder and builds nothing.
  fs::remove_all(fixture.configHome + "/com.tovari");
  obs_scene_t* scene = m->PageScene(1, 0, 0);
  EXPECT_TRUE(m->InitializeOBS(fixture.dataFolder + "/elsewhere", 2.0, "x", "y", {0, 256, 0}));
  EXPECT_TRUE(h::LogContains("obs render engine already active"));
  EXPECT_FALSE(fs::exists(fixture.configHome + "/com.tovari"));
  EXPECT_EQ(m->PageScene(1, 0, 0), scene);
  EXPECT_EQ(m->PageScene(0, 1, 200), nullptr);
}

// "initialOBS" twice at once (two pool tasks) while the UI thread writes the user's information:
// one start-up starts the library and builds the scenes, the other waits for it and finds it done.
TEST(Startup, TwoStartUpsAtOnceStartTheLibraryOnceAndBuildOneSetOfScenes) {
  NEEDS_FRESH_PROCESS();
  h::UseSmallCanvas();
  h::Fixture fixture = h::MakeFixture();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  std::atomic<int> waiting{2}, finished{0};
  bool started[2] = {false, false};
  std::vector<std::thread> startUps;
  for (int i = 0; i < 2; ++i)
    startUps.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      started[i] = m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1});
      ++finished;
    });
  while (finished.load() < 2) m->UpdateUserInfo({{"id", "op"}});
  for (auto& t : startUps) t.join();
  EXPECT_TRUE(started[0]);
  EXPECT_TRUE(started[1]);
  EXPECT_FALSE(h::LogContains("Tried to call obs_startup more than once"));
  EXPECT_TRUE(h::LogContains("obs render engine already active"));
  // Each page scene exists once in the library (a second build leaves the first one's behind).
  struct Count {
    int pageScenes = 0;
  } count;
  obs_enum_all_sources(
      [](void* param, obs_source_t* source) {
        const char* name = obs_source_get_name(source);
        if (name && strcmp(name, "Split4.Scene_0-0") == 0) ++static_cast<Count*>(param)->pageScenes;
        return true;
      },
      &count);
  EXPECT_EQ(count.pageScenes, 1);
  EXPECT_NE(m->PageScene(1, 0, 0), nullptr);
}

TEST(Startup, TheLibrarysOwnThreadsRunBelowTheCaller) {
  NEEDS_FRESH_PROCESS();
  h::UseSmallCanvas();
  h::Fixture fixture = h::MakeFixture();
  const int caller = getpriority(PRIO_PROCESS, 0);
  ASSERT_TRUE(VideoLayoutManager::GetInstance()->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}));
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), caller);
  const auto nices = ThreadNices();
  // The hotkey thread polls X all the time; the graphics thread renders every frame.
  for (const char* name : {"libobs: hotkey ", "libobs: graphic"}) {
    SCOPED_TRACE(name);
    const auto [from, to] = nices.equal_range(name);
    ASSERT_NE(from, to);
    for (auto it = from; it != to; ++it) EXPECT_EQ(it->second, std::min(caller + 10, 19));
  }
}

TEST(Startup, BrokenModuleIsNamedAndTheRestLoads) {
  NEEDS_FRESH_PROCESS();
  h::UseSmallCanvas();
  h::Fixture fixture = h::MakeFixture(/*brokenModule=*/true);
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  ASSERT_TRUE(m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}));
  EXPECT_TRUE(h::LogContains("OBS module load failed: broken_module"));
  EXPECT_FALSE(h::LogContains("OBS module load failures: none"));
  EXPECT_NE(m->PageScene(1, 0, 0), nullptr);
  EXPECT_NE(obs_source_get_display_name("ppcs_source"), nullptr);
}

// A folder without the wall's own module (a program handing its own folder where the modules are
// not) used to start "successfully" with every position blank for good.
TEST(Startup, FolderWithoutTheSourceModuleFailsAndARetryWithItStarts) {
  NEEDS_FRESH_PROCESS();
  h::UseSmallCanvas();
  h::Fixture fixture = h::MakeFixture();
  const std::string module = fixture.dataFolder + "/obs-plugins/tvv-sources.so";
  const fs::path target = fs::read_symlink(module);
  fs::remove(module);
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  EXPECT_FALSE(m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}));
  EXPECT_TRUE(
      h::LogContains("OBS source type missing: ppcs_source (modules from " + fixture.dataFolder + "/obs-plugins)"));
  EXPECT_FALSE(m->EngineActive());

  fs::create_symlink(target, module);
  ASSERT_TRUE(m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {64, 1, 1}));
  EXPECT_TRUE(m->EngineActive());
  EXPECT_NE(m->PositionSource(0, 0), nullptr);
  // Every page scene of the retry shows its positions: none is an empty one left by the failure.
  for (int L = 0; L < kLayoutCount; ++L) {
    const int cells = LayoutCellCount(L);
    for (int p = 0; p < std::min((64 + cells - 1) / cells, LayoutPageCount(L)); ++p) {
      obs_scene_t* scene = m->PageScene(L, 0, p);
      ASSERT_NE(scene, nullptr) << "layout " << L << " page " << p;
      obs_sceneitem_t* item = m->LayoutItem(0, L, p * cells);
      ASSERT_NE(item, nullptr) << "layout " << L << " page " << p;
      EXPECT_EQ(obs_sceneitem_get_scene(item), scene) << "layout " << L << " page " << p;
    }
  }
}

// compositor_probe as a tool: a fed stream, a zoom, and the picture through a page texture.
TEST(Probe, WritesThePictureOfAPageTexture) {
  h::Fixture fixture = h::MakeFixture();
  const std::string stream = fixture.root + "/split.h264";
  ASSERT_TRUE(h::WriteH264File(stream, h::EncodeSplitH264(320, 180, 3)));
  const std::string png = fixture.root + "/probe.png";
  const std::string cmd = "TVV_COMPOSITOR_CANVAS=640x360 " TVV_BUILD_DIR "/compositor_probe --data " +
                          fixture.dataFolder + " --feed 0:" + stream +
                          " --zoom 0:2:0.5:0 --texture --wait-ms 300 --png " + png + " 2>/dev/null";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  const bool read = fgets(line, sizeof(line), out) != nullptr;
  EXPECT_EQ(pclose(out), 0);
  ASSERT_TRUE(read);
  EXPECT_NE(std::string(line).find("\"output\":\"Split4.Scene_0-0\",\"width\":640,\"height\":360,\"texture\":"),
            std::string::npos)
      << line;
  EXPECT_TRUE(fs::file_size(png) > 0);
}

}  // namespace
}  // namespace deck_player
