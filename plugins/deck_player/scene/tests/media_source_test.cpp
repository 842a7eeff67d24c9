// "ffmpeg_source" of our module: media files made with FFmpeg's libraries, played once through the
// started compositor; pictures read back by rendering the source.
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "media_file_clips.h"
#include "started_compositor.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;
namespace fs = std::filesystem;
using media_files::Colour;

constexpr int kWaitMs = 20000;

std::string TempFile(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("tvv_media_source_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}

std::string MakeFile(const std::string& name, const media_files::Spec& spec) {
  const std::string path = TempFile(name);
  const std::string error = media_files::Make(path, spec);
  EXPECT_EQ(error, "") << path;
  return path;
}

// A source with its signals and sound observed.
class Watched {
 public:
  Watched(const std::string& path, int videoIndex, int audioIndex, bool autoPlay = false) {
    obs_data_t* s = obs_data_create();
    obs_data_set_bool(s, "is_local_file", true);
    obs_data_set_string(s, "local_file", path.c_str());
    obs_data_set_bool(s, "looping", false);
    obs_data_set_bool(s, "seekable", true);
    obs_data_set_bool(s, "auto_play", autoPlay);
    obs_data_set_int(s, "video_stream_index", videoIndex);
    obs_data_set_int(s, "audio_stream_index", audioIndex);
    obs_data_set_int(s, "speed_percent", 100);
    source_ = obs_source_create_private("ffmpeg_source", "media_test", s);
    obs_data_release(s);
    if (!source_) return;
    obs_source_inc_showing(source_);
    signal_handler_t* sh = obs_source_get_signal_handler(source_);
    signal_handler_connect(sh, "media_video_frame", &Watched::OnFrame, this);
    signal_handler_connect(sh, "media_started", &Watched::OnStarted, this);
    signal_handler_connect(sh, "media_ended", &Watched::OnEnded, this);
    obs_source_add_audio_capture_callback(source_, &Watched::OnAudio, this);
    obs_add_main_render_callback(&Watched::Draw, this);
  }
  ~Watched() {
    if (!source_) return;
    obs_remove_main_render_callback(&Watched::Draw, this);
    obs_enter_graphics();
    gs_texrender_destroy(drawn_);
    obs_leave_graphics();
    signal_handler_t* sh = obs_source_get_signal_handler(source_);
    signal_handler_disconnect(sh, "media_video_frame", &Watched::OnFrame, this);
    signal_handler_disconnect(sh, "media_started", &Watched::OnStarted, this);
    signal_handler_disconnect(sh, "media_ended", &Watched::OnEnded, this);
    obs_source_remove_audio_capture_callback(source_, &Watched::OnAudio, this);
    obs_source_dec_showing(source_);
    obs_source_release(source_);
  }
  obs_source_t* get() const { return source_; }

  int pictures() const { return pictures_; }
  int starts() const { return starts_; }
  int ended() const { return ended_; }
  int64_t audioFrames() const { return audioFrames_; }
  bool WaitStarts(int n, int timeoutMs = kWaitMs) {
    return Wait([&] { return starts_ >= n; }, timeoutMs);
  }
  bool WaitEnded(int n, int timeoutMs = kWaitMs) {
    return Wait([&] { return ended_ >= n; }, timeoutMs);
  }
  bool WaitState(obs_media_state state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (obs_source_media_get_state(source_) != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a state, not pacing
    }
    return true;
  }
  // Renders the source until the centre of its picture is near `c`.
  bool WaitColour(Colour c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      // Drawn at its own size (64 x 48) in the canvas' top left corner.
      VideoLayoutManager* m = VideoLayoutManager::GetInstance();
      last_ = h::RenderSource(source_, m->CanvasWidth(), m->CanvasHeight());
      if (last_.width > 0 && h::Near(last_, 32, 24, c.r, c.g, c.b, 40)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // one compositor frame
    }
  }
  const h::Image& last() const { return last_; }
  // The next start pauses the play at its first picture, from the start signal itself: the file
  // stands still there whatever the load (its pictures come on the source's own thread).
  void PauseAtNextStart() { pauseAtStart_ = true; }
  // For a failure message: where the play stands.
  std::string Describe() const {
    return "state " + std::to_string(int(obs_source_media_get_state(source_))) + ", time " +
           std::to_string(obs_source_media_get_time(source_)) + " ms, pictures " + std::to_string(pictures_) +
           ", starts " + std::to_string(starts_) + ", ended " + std::to_string(ended_);
  }

 private:
  template <typename Pred>
  bool Wait(Pred pred, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  static void OnFrame(void* p, calldata_t* cd) {
    auto* w = static_cast<Watched*>(p);
    EXPECT_EQ(calldata_ptr(cd, "source"), w->source_);
    std::lock_guard lock(w->mutex_);
    ++w->pictures_;
    w->changed_.notify_all();
  }
  static void OnStarted(void* p, calldata_t*) {
    auto* w = static_cast<Watched*>(p);
    if (w->pauseAtStart_.exchange(false)) obs_source_media_play_pause(w->source_, true);
    std::lock_guard lock(w->mutex_);
    ++w->starts_;
    w->changed_.notify_all();
  }
  static void OnEnded(void* p, calldata_t*) {
    auto* w = static_cast<Watched*>(p);
    std::lock_guard lock(w->mutex_);
    ++w->ended_;
    w->changed_.notify_all();
  }
  // Drawn in every frame, right after the library picked the frame's picture, as a scene on the
  // wall is: a picture the library picks is shown until the next one. (Drawn only when a check
  // asks, a picture picked between two checks is dropped at the next frame unseen, and a paused
  // or ended file then never shows its last one.)
  static void Draw(void* p, uint32_t, uint32_t) {
    auto* w = static_cast<Watched*>(p);
    if (!w->drawn_) w->drawn_ = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    gs_texrender_reset(w->drawn_);
    if (!w->drawn_ || !gs_texrender_begin(w->drawn_, 64, 48)) return;
    gs_ortho(0.0f, 64.0f, 0.0f, 48.0f, -100.0f, 100.0f);
    obs_source_video_render(w->source_);
    gs_texrender_end(w->drawn_);
  }
  static void OnAudio(void* p, obs_source_t*, const audio_data* audio, bool) {
    static_cast<Watched*>(p)->audioFrames_ += audio->frames;
  }

  obs_source_t* source_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> pictures_{0};
  std::atomic<int> starts_{0};
  std::atomic<int> ended_{0};
  std::atomic<int64_t> audioFrames_{0};
  std::atomic<bool> pauseAtStart_{false};
  gs_texrender_t* drawn_ = nullptr;  // the graphics thread's
  h::Image last_;
};

void Save(const h::Image& image, const std::string& name) {
  fs::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(image, TVV_BUILD_DIR "/artifacts/" + name);
}

// Two video streams (red, green) and stereo sound: each source plays the stream it names, with
// or without sound, once: a picture signal per picture, one start, one end, no loop.
TEST(MediaSource, PlaysTheChosenStreamOnceWithSignalsAndSound) {
  START_COMPOSITOR(m);
  // The compositor sets sound up only for a record player; this one wants it too.
  obs_audio_info audio{48000, SPEAKERS_STEREO};
  ASSERT_TRUE(obs_get_audio() || obs_reset_audio(&audio));
  media_files::Spec spec;
  spec.videos = {{{255, 0, 0}}, {{0, 255, 0}}};
  spec.audioChannels = 2;
  spec.frames = 8;
  const std::string path = MakeFile("two_streams.mp4", spec);
  struct Case {
    int video, audio;
    Colour colour;
    bool sound;
  } cases[] = {{0, -1, {255, 0, 0}, true}, {1, -2, {0, 255, 0}, false}, {1, 2, {0, 255, 0}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "video " << c.video << " audio " << c.audio);
    Watched w(path, c.video, c.audio);
    ASSERT_NE(w.get(), nullptr);
    // Not playing until asked (auto play off).
    EXPECT_EQ(obs_source_media_get_state(w.get()), OBS_MEDIA_STATE_NONE);
    obs_source_media_restart(w.get());
    ASSERT_TRUE(w.WaitStarts(1));
    ASSERT_TRUE(w.WaitColour(c.colour));
    Save(w.last(), "media_source_stream" + std::to_string(c.video) + ".png");
    ASSERT_TRUE(w.WaitEnded(1));
    EXPECT_EQ(obs_source_media_get_state(w.get()), OBS_MEDIA_STATE_ENDED);
    EXPECT_EQ(w.starts(), 1);
    EXPECT_EQ(w.pictures(), 8);
    EXPECT_EQ(w.ended(), 1);
    EXPECT_EQ(w.audioFrames() > 0, c.sound) << w.audioFrames();
    EXPECT_EQ(obs_source_media_get_duration(w.get()) / 100, 8);  // 0.8 s
    EXPECT_GE(obs_source_media_get_time(w.get()), 700);
  }
}

// Red for the first second, green for the next: a time set while paused is where the picture
// goes on; a restart shows the start again with a new first-picture signal; a time set on an
// ended file plays it again from there. Each start is paused at its first picture where a check
// needs it (a 2 s file could otherwise end, or leave its first second, before the check looks).
TEST(MediaSource, SetTimeRestartAndPause) {
  START_COMPOSITOR(m);
  media_files::Spec spec;
  spec.videos = {{{255, 0, 0}, {0, 255, 0}}};
  spec.frames = 20;
  const std::string path = MakeFile("red_green.mp4", spec);
  Watched w(path, 0, -1);
  ASSERT_NE(w.get(), nullptr);
  w.PauseAtNextStart();
  obs_source_media_restart(w.get());
  ASSERT_TRUE(w.WaitStarts(1));
  ASSERT_TRUE(w.WaitState(OBS_MEDIA_STATE_PAUSED)) << w.Describe();
  obs_source_media_set_time(w.get(), 1500);
  EXPECT_EQ(obs_source_media_get_time(w.get()), 1500);
  // Paused, the file does not run to its end (it would within 2 s).
  EXPECT_FALSE(w.WaitEnded(1, 2500));
  EXPECT_EQ(obs_source_media_get_state(w.get()), OBS_MEDIA_STATE_PAUSED);
  obs_source_media_play_pause(w.get(), false);
  ASSERT_TRUE(w.WaitColour({0, 255, 0})) << w.Describe();
  EXPECT_GE(obs_source_media_get_time(w.get()), 1500);
  ASSERT_TRUE(w.WaitEnded(1)) << w.Describe();
  EXPECT_EQ(w.starts(), 1);

  w.PauseAtNextStart();
  obs_source_media_restart(w.get());
  ASSERT_TRUE(w.WaitStarts(2));
  ASSERT_TRUE(w.WaitState(OBS_MEDIA_STATE_PAUSED)) << w.Describe();
  const bool red = w.WaitColour({255, 0, 0});
  Save(w.last(), "media_source_restart.png");
  ASSERT_TRUE(red) << w.Describe();
  obs_source_media_play_pause(w.get(), false);
  ASSERT_TRUE(w.WaitEnded(2)) << w.Describe();

  obs_source_media_set_time(w.get(), 1200);
  ASSERT_TRUE(w.WaitStarts(3));
  EXPECT_TRUE(w.WaitColour({0, 255, 0})) << w.Describe();
  ASSERT_TRUE(w.WaitEnded(3)) << w.Describe();
  EXPECT_EQ(w.starts(), 3);
}

// A stop ends the play without an end signal and clears the picture; bad input is a media error
// with no signal at all. The library has no sound here: a file with sound plays its pictures.
TEST(MediaSource, StopAndBadInput) {
  START_COMPOSITOR(m);
  media_files::Spec spec;
  spec.videos = {{{0, 0, 255}}};
  spec.frames = 100;  // 10 s: far longer than the test
  spec.audioChannels = 1;
  const std::string path = MakeFile("long.mp4", spec);
  {
    Watched w(path, 0, -1, /*autoPlay=*/true);
    ASSERT_NE(w.get(), nullptr);
    // Playing from its creation on: its start signal may come before the watcher listens, so the
    // picture shows that it plays.
    ASSERT_TRUE(w.WaitColour({0, 0, 255})) << w.Describe();
    obs_source_media_stop(w.get());
    ASSERT_TRUE(w.WaitState(OBS_MEDIA_STATE_STOPPED));
    EXPECT_TRUE(w.WaitColour({0, 0, 0}));  // nothing drawn
    EXPECT_EQ(w.ended(), 0);
  }
  const std::string text = TempFile("not_media.mp4");
  { std::ofstream(text) << "this is no media file"; }
  struct Case {
    std::string path;
    int video;
  } cases[] = {{TempFile("missing.mp4"), 0}, {text, 0}, {path, 1 /* the audio stream */}, {path, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " stream " + std::to_string(c.video));
    Watched w(c.path, c.video, -1);
    ASSERT_NE(w.get(), nullptr);
    obs_source_media_restart(w.get());
    EXPECT_TRUE(w.WaitState(OBS_MEDIA_STATE_ERROR));
    EXPECT_EQ(w.pictures(), 0);
    EXPECT_EQ(w.starts(), 0);
    EXPECT_EQ(w.ended(), 0);
  }
}

}  // namespace
}  // namespace deck_player
