// A widget on screen pulls every frame while other threads register and unregister, swap, page,
// zoom, feed and mark. Passes when everything joins; a watchdog ends the process on a hang.
#include <QWidget>
#include <atomic>
#include <csignal>
#include <thread>

#include "compositor_textures.h"
#include "started_compositor.h"
#include "toolkit/texture_widget.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

TEST(NoDeadlock, EverythingAtOnceJoins) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 0);
  toolkit::TextureWidget widget(h::StartTextureEngine().textures, id);
  widget.resize(640, 360);
  widget.show();

  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      fprintf(stderr, "NoDeadlock: hung, aborting\n");
      std::abort();
    }
  });

  std::atomic<int> unregistered{0};
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 3);
  std::vector<std::thread> workers;
  workers.emplace_back([&] {  // register and unregister other pages
    for (int i = 0; !stop; ++i) {
      const int64_t other = m->RenderRegisterScene2(0, 1, 2 + i % 4, i % 2 ? 2 : 0);
      if (other > 0 && other != id) m->UnRenderRegisterScene(other, -1, [&](bool) { ++unregistered; });
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  workers.emplace_back([&] {  // swap
    for (int i = 0; !stop; ++i) m->SwapPositionSources(0, i % 8, 8 + i % 8, nullptr);
  });
  workers.emplace_back([&] {  // pages and layouts
    for (int i = 0; !stop; ++i) {
      m->SetTargetLayoutCurrentPageId(1, i % 3, 0);
      if (i % 10 == 0) m->SetLayoutType(0, i % 20 ? 7 : 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  workers.emplace_back([&] {  // zoom
    for (int i = 0; !stop; ++i) {
      m->SetSceneItemViewportTransform(0, 1, i % 4, 1.5 + i % 3, 0.1, -0.1);
      if (i % 5 == 0) m->ResetSceneItemViewportTransform(0, 1, i % 4);
    }
  });
  workers.emplace_back([&] {  // feed and mark
    for (int i = 0; !stop; ++i) {
      h::FeedPosition(0, 16 + i % 4, 1000 + i % 4, 0, red);
      m->MarkTextureFrameAvailable(id);
    }
  });

  h::PumpEvents(4000);
  stop = true;
  for (auto& w : workers) {
    while (w.joinable()) {
      h::PumpEvents(20);  // unregistration completions run on this (the UI) thread
      w.join();
    }
  }
  h::PumpEvents(200);
  m->SetLayoutType(0, 1);
  // A type-0 call for another page's texture showed that one instead: show the wall's page again.
  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 0, 0), id);
  EXPECT_TRUE(h::WaitForTextureFrame(
                  id, [](const h::Image& i) { return i.width == 640; }, 20000)
                  .width == 640);
  finished = true;
  watchdog.join();
  widget.hide();
  EXPECT_GT(unregistered.load(), 0);
}

}  // namespace
}  // namespace deck_player
