// The texture registrar bridge against a registrar that records its calls. The bridge is
// process-wide (one registrar per process); the stop case is irreversible and comes last.
#include <gtest/gtest.h>
#include <util/base.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <future>
#include <mutex>
#include <deque>
#include <string>

#include "scene/sized_frames.h"
#include "scene/video_layout_manager.h"
#include "scene/windows_texture.h"
#include "toolkit/texture_registrar.h"

namespace deck_player {
namespace {

std::vector<std::string> lines;
void Capture(int, const char* format, va_list args, void*) {
  char text[1024];
  vsnprintf(text, sizeof(text), format, args);
  lines.emplace_back(text);
}
int CountLines(const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

struct FakeRegistrar : toolkit::TextureRegistrar {
  int64_t next = 5000;
  bool acceptMarks = true;
  std::map<int64_t, toolkit::TextureVariant*> textures;
  std::vector<int64_t> marks;
  std::deque<std::function<void()>> completions;  // run by the test, as the UI thread would
  int64_t registerTexture(toolkit::TextureVariant* texture) override {
    if (std::holds_alternative<toolkit::GpuSurfaceTexture>(*texture)) return -1;
    textures[next] = texture;
    return next++;
  }
  bool markTextureFrameAvailable(int64_t id) override {
    marks.push_back(id);
    return acceptMarks && textures.count(id);
  }
  bool unregisterTexture(int64_t id, std::function<void()> completion) override {
    const bool known = textures.erase(id) > 0;
    completions.push_back(std::move(completion));
    return known;
  }
  void RunCompletions() {
    while (!completions.empty()) {
      auto c = std::move(completions.front());
      completions.pop_front();
      if (c) c();
    }
  }
  const toolkit::PixelBuffer* Copy(int64_t id, size_t w, size_t h) {
    return std::get<toolkit::PixelBufferTexture>(*textures.at(id)).copyPixelBuffer(w, h);
  }
};

FakeRegistrar& Registrar() {
  static FakeRegistrar* fake = [] {
    base_set_log_handler(Capture, nullptr);
    auto* f = new FakeRegistrar;
    VideoLayoutManager::GetInstance()->SetTextureRegistrar(f);
    VideoLayoutManager::GetInstance()->SetTextureRegistrar(nullptr);  // later calls do nothing
    return f;
  }();
  return *fake;
}

uint8_t pixels[4 * 4 * 4];
void* Provide(void*, int* w, int* h) {
  *w = 4;
  *h = 4;
  return pixels;
}

TEST(TextureBridge, MarksAreMergedUntilTheViewAsks) {
  FakeRegistrar& fake = Registrar();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  const int64_t id = m->RegisterPixelBufferTexture(Provide, nullptr, nullptr);
  ASSERT_GT(id, 0);
  m->PutSceneTexture({id, 0, 1, kPageTexture, true});
  fake.marks.clear();
  EXPECT_TRUE(m->MarkTextureFrameAvailable(id));
  EXPECT_TRUE(m->MarkTextureFrameAvailable(id));
  EXPECT_EQ(fake.marks.size(), 1u);
  EXPECT_EQ(m->FindSceneTexture(id), 2u);
  ASSERT_NE(fake.Copy(id, 4, 4), nullptr);  // the view asked: the next mark reaches it
  EXPECT_TRUE(m->MarkTextureFrameAvailable(id));
  EXPECT_EQ(fake.marks.size(), 2u);

  // A refused mark leaves nothing pending: the next one reaches the registrar again.
  fake.Copy(id, 4, 4);
  fake.acceptMarks = false;
  EXPECT_FALSE(m->MarkTextureFrameAvailable(id));
  fake.acceptMarks = true;
  EXPECT_TRUE(m->MarkTextureFrameAvailable(id));
  EXPECT_EQ(fake.marks.size(), 4u);
  EXPECT_EQ(m->FindSceneTexture(id), 4u);
  EXPECT_FALSE(m->MarkTextureFrameAvailable(424242));
}

TEST(TextureBridge, UnregistrationAnswersExactlyOnce) {
  FakeRegistrar& fake = Registrar();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  std::vector<bool> answers;
  EXPECT_FALSE(m->UnregisterTexture(424242, [&](bool ok) { answers.push_back(ok); }));
  EXPECT_EQ(answers, std::vector<bool>{false});

  const int64_t id = m->RegisterPixelBufferTexture(Provide, nullptr, nullptr);
  answers.clear();
  EXPECT_TRUE(m->UnregisterTexture(id, [&](bool ok) { answers.push_back(ok); }));
  EXPECT_TRUE(answers.empty());  // later, on the UI thread
  fake.RunCompletions();
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(m->MarkTextureFrameAvailable(id));
  fake.RunCompletions();
  EXPECT_EQ(answers.size(), 1u);
}

TEST(TextureBridge, RetainedFramesOutliveTheirTexture) {
  FakeRegistrar& fake = Registrar();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  EXPECT_EQ(m->RegisterRetainedPixelBufferTexture(
                Provide, nullptr, [](void*) {}, nullptr),
            -1);
  EXPECT_EQ(
      m->RegisterRetainedPixelBufferTexture(Provide, nullptr, nullptr, [](void*) { return std::shared_ptr<void>(); }),
      -1);
  static bool freed = false;
  static int released = 0;
  const int64_t id = m->RegisterRetainedPixelBufferTexture(
      Provide, nullptr, [](void*) { ++released; },
      [](void*) {
        return std::shared_ptr<void>(new int(1), [](int* p) {
          freed = true;
          delete p;
        });
      });
  ASSERT_GT(id, 0);
  const toolkit::PixelBuffer* frame = fake.Copy(id, 4, 4);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(released, 1);  // the owner's lock ends at once; the holder keeps the pixels
  EXPECT_EQ(frame->width, 4u);
  m->UnregisterTexture(id, nullptr);
  fake.RunCompletions();
  EXPECT_FALSE(freed);
  frame->release(frame->releaseContext);
  EXPECT_TRUE(freed);
}

TEST(TextureBridge, GpuSurfacesAreRefusedAndInvalidDescriptorsLoggedSparingly) {
  Registrar();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  EXPECT_EQ(m->RegisterGpuSurfaceTexture(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(m->RegisterGpuSurfaceTexture(Provide, nullptr, nullptr), -1);
  EXPECT_EQ(CountLines("[LiveExtensionD3D11] failed to register the shared texture"), 1);

  WindowsTexture texture(
      WindowsTexture::Kind::kGpuSurface, [](void*, int*, int*) -> void* { return nullptr; }, nullptr, nullptr, nullptr);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(texture.Descriptor(64, 36), nullptr);
  EXPECT_EQ(CountLines("[LiveExtensionD3D11] invalid shared handle, callbackCount="), 3);
  EXPECT_EQ(CountLines("callbackCount=100 requested=64x36 actual=64x36"), 1);
}

// A source of uniformly coloured frames (8x4 unless told otherwise), numbered as they are
// published.
struct ColourSource {
  std::mutex mutex;
  std::array<uint8_t, 4> colour{10, 200, 30, 255};
  int width = 8, height = 4;
  uint64_t number = 1;
  SourceFrame operator()() {
    std::lock_guard lock(mutex);
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(width) * height * 4);
    for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = colour[i % 4];
    return {pixels->data(), width, height, pixels, number};
  }
};

// Every pixel of a w x h frame, as the view would copy it.
std::vector<std::array<uint8_t, 4>> Pixels(const void* data, int w, int h) {
  std::vector<std::array<uint8_t, 4>> out;
  auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < w * h; ++i) out.push_back({p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]});
  return out;
}

TEST(SizedFrames, TheViewGetsFramesScaledToItsSizeAndTheSourcesOwnOtherwise) {
  auto source = std::make_shared<ColourSource>();
  SizedFrames frames([source] { return (*source)(); });
  EXPECT_FALSE(frames.Scale());  // nobody asked yet
  for (auto [w, h] : {std::pair{0, 0}, {-4, 2}, {100000, 2}}) {
    void* p = frames.Provide(&w, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    frames.ReleaseLent();
  }
  EXPECT_FALSE(frames.Wanted());  // sizes no view could want are no wish

  // Until a frame of the wanted size is scaled, the view gets the source's own.
  int w = 4, h = 2;
  ASSERT_NE(frames.Provide(&w, &h), nullptr);
  EXPECT_EQ(std::pair(w, h), std::pair(8, 4));
  frames.ReleaseLent();
  EXPECT_TRUE(frames.Wanted());
  ASSERT_TRUE(frames.Scale());
  w = 4, h = 2;
  void* scaled = frames.Provide(&w, &h);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(std::pair(w, h), std::pair(4, 2));
  for (const auto& px : Pixels(scaled, 4, 2)) EXPECT_EQ(px, (std::array<uint8_t, 4>{10, 200, 30, 255}));

  // The lent frame stays whole while later frames are scaled.
  std::shared_ptr<void> held = frames.RetainLent();
  frames.ReleaseLent();
  source->colour = {250, 5, 5, 255};
  ++source->number;
  ASSERT_TRUE(frames.Scale());
  for (const auto& px : Pixels(scaled, 4, 2)) EXPECT_EQ(px, (std::array<uint8_t, 4>{10, 200, 30, 255}));
  held.reset();
  w = 4, h = 2;
  void* later = frames.Provide(&w, &h);
  for (const auto& px : Pixels(later, 4, 2)) EXPECT_EQ(px, (std::array<uint8_t, 4>{250, 5, 5, 255}));
  frames.ReleaseLent();
  int wishW = 0, wishH = 0;
  ASSERT_TRUE(frames.Wish(&wishW, &wishH));
  EXPECT_EQ(std::pair(wishW, wishH), std::pair(4, 2));

  // The source makes frames of the wanted size itself: the view gets its newest, not the scaled
  // one made before, and there is nothing to scale.
  source->width = 4, source->height = 2;
  source->colour = {1, 2, 3, 255};
  ++source->number;
  w = 4, h = 2;
  void* own = frames.Provide(&w, &h);
  ASSERT_NE(own, nullptr);
  for (const auto& px : Pixels(own, 4, 2)) EXPECT_EQ(px, (std::array<uint8_t, 4>{1, 2, 3, 255}));
  frames.ReleaseLent();
  EXPECT_FALSE(frames.Wanted());
  EXPECT_FALSE(frames.Scale());
  source->width = 8, source->height = 4;

  // Another size, or a scaled frame too far behind the source: the source's own.
  w = 8, h = 4;
  frames.Provide(&w, &h);
  frames.ReleaseLent();
  EXPECT_FALSE(frames.Scale());  // the source's frames have that size already
  w = 4, h = 2;
  frames.Provide(&w, &h);
  frames.ReleaseLent();
  ASSERT_TRUE(frames.Scale());
  source->number += SizedFrames::kMostBehind + 1;
  w = 4, h = 2;
  frames.Provide(&w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(8, 4));
  frames.ReleaseLent();

  // A texture made later for the same view scales to the size that view named last.
  auto lastWish = std::make_shared<std::atomic<uint64_t>>(0);
  SizedFrames first([source] { return (*source)(); }, lastWish);
  w = 4, h = 2;
  first.Provide(&w, &h);
  first.ReleaseLent();
  SizedFrames next([source] { return (*source)(); }, lastWish);
  ASSERT_TRUE(next.Wanted());
  ASSERT_TRUE(next.Scale());
  w = 4, h = 2;
  ASSERT_NE(next.Provide(&w, &h), nullptr);
  EXPECT_EQ(std::pair(w, h), std::pair(4, 2));
  next.ReleaseLent();

  // No source frame yet: nothing to lend.
  SizedFrames empty([] { return SourceFrame{}; });
  EXPECT_FALSE(empty.Wish(&wishW, &wishH));
  w = 4, h = 2;
  EXPECT_EQ(empty.Provide(&w, &h), nullptr);
  EXPECT_FALSE(empty.Scale());
}

// Scales the source's frame to 4 x 2 for a view that asks that size; the frame lent, then released.
std::weak_ptr<void> ScaleForTheView(SizedFrames& frames, const void** pixels) {
  int w = 4, h = 2;
  frames.Provide(&w, &h);
  frames.ReleaseLent();
  EXPECT_TRUE(frames.Scale());
  w = 4, h = 2;
  *pixels = frames.Provide(&w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(4, 2));
  std::weak_ptr<void> lent = frames.RetainLent();
  frames.ReleaseLent();
  return lent;
}

TEST(SizedFrames, ScaledFramesGoOnceNothingIsLeftToScale) {
  // While the view's size differs from the source's, the scaler writes its frames again rather
  // than making new ones.
  {
    auto source = std::make_shared<ColourSource>();
    SizedFrames frames([source] { return (*source)(); });
    const void* first = nullptr;
    std::weak_ptr<void> firstFrame = ScaleForTheView(frames, &first);
    const void* pixels = nullptr;
    for (int i = 0; i < 3; ++i) {
      ++source->number;
      ScaleForTheView(frames, &pixels);
      if (pixels == first) break;
    }
    EXPECT_EQ(pixels, first);
    EXPECT_FALSE(firstFrame.expired());
  }

  // Once no scaling is wanted any more, no scaled frame is kept; a later wish scales again.
  struct Case {
    const char* what;
    int sourceWidth, sourceHeight;  // the source's frames from then on
    int viewWidth, viewHeight;      // the size the view asks from then on
  };
  for (const Case& c :
       {Case{"the pass draws the view's size", 4, 2, 4, 2}, Case{"the view asks the source's size", 8, 4, 8, 4}}) {
    SCOPED_TRACE(c.what);
    auto source = std::make_shared<ColourSource>();
    SizedFrames frames([source] { return (*source)(); });
    const void* pixels = nullptr;
    std::vector<std::weak_ptr<void>> scaled;
    for (int i = 0; i < 3; ++i) {
      ++source->number;
      scaled.push_back(ScaleForTheView(frames, &pixels));
    }
    source->width = c.sourceWidth, source->height = c.sourceHeight;
    ++source->number;
    int w = c.viewWidth, h = c.viewHeight;
    ASSERT_NE(frames.Provide(&w, &h), nullptr);
    EXPECT_EQ(std::pair(w, h), std::pair(c.sourceWidth, c.sourceHeight));
    frames.ReleaseLent();
    EXPECT_FALSE(frames.Wanted());
    for (const auto& frame : scaled) EXPECT_TRUE(frame.expired());

    source->width = 8, source->height = 4;
    ++source->number;
    ScaleForTheView(frames, &pixels);
    ASSERT_NE(pixels, nullptr);
    for (const auto& px : Pixels(pixels, 4, 2)) EXPECT_EQ(px, (std::array<uint8_t, 4>{10, 200, 30, 255}));
  }
}

TEST(SizedFrames, TheScalerScalesOnItsThreadThenMarks) {
  auto source = std::make_shared<ColourSource>();
  auto frames = std::make_shared<SizedFrames>([source] { return (*source)(); });
  int w = 2, h = 2;
  frames->Provide(&w, &h);
  frames->ReleaseLent();
  std::promise<int64_t> marked;
  FrameScaler scaler([&](int64_t id) { marked.set_value(id); });
  frames->queued = true;
  scaler.Post(7, frames);
  auto done = marked.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
  EXPECT_FALSE(frames->queued);
  w = 2, h = 2;
  ASSERT_NE(frames->Provide(&w, &h), nullptr);
  EXPECT_EQ(std::pair(w, h), std::pair(2, 2));
  frames->ReleaseLent();
}

TEST(TextureBridge, AfterStopMarksAndUnregistrationsAreRefused) {
  FakeRegistrar& fake = Registrar();
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  const int64_t id = m->RegisterPixelBufferTexture(Provide, nullptr, nullptr);
  m->StopTextureCallbacks();
  m->WaitTextureCallbacksIdle();
  EXPECT_FALSE(m->MarkTextureFrameAvailable(id));
  std::vector<bool> answers;
  EXPECT_FALSE(m->UnregisterTexture(id, [&](bool ok) { answers.push_back(ok); }));
  EXPECT_EQ(answers, std::vector<bool>{false});  // at once
  EXPECT_TRUE(fake.completions.empty());
  EXPECT_GT(m->RegisterPixelBufferTexture(Provide, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace deck_player
