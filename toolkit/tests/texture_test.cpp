#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <QThread>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "toolkit/app_host.h"
#include "toolkit/engine.h"
#include "toolkit/pixel_memory.h"
#include "toolkit/texture_widget.h"

namespace toolkit {
namespace {

using toolkit_test::pumpPending;
using toolkit_test::pumpUntil;

// A provider of solid frames that counts what the view asked of it.
struct SolidFrames {
  std::vector<uint8_t> pixels;
  PixelBuffer buffer;
  std::atomic<int> copies{0};
  std::atomic<int> releases{0};
  size_t askedWidth = 0, askedHeight = 0;
  TextureVariant texture{PixelBufferTexture([this](size_t w, size_t h) -> const PixelBuffer* {
    copies++;
    askedWidth = w;
    askedHeight = h;
    return &buffer;
  })};

  SolidFrames(size_t width, size_t height, uint32_t rgba) : pixels(width * height * 4) {
    for (size_t i = 0; i < width * height; ++i) {
      pixels[i * 4 + 0] = rgba >> 24;
      pixels[i * 4 + 1] = (rgba >> 16) & 0xff;
      pixels[i * 4 + 2] = (rgba >> 8) & 0xff;
      pixels[i * 4 + 3] = rgba & 0xff;
    }
    buffer.buffer = pixels.data();
    buffer.width = width;
    buffer.height = height;
    buffer.release = [](void* self) { static_cast<SolidFrames*>(self)->releases++; };
    buffer.releaseContext = this;
  }
};

class Textures : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> engine = std::make_unique<Engine>(Project{}, nullptr, 0, 0);
  TextureRegistrar* registrar =
      PluginRegistrar::fromRef(engine->registrarForPlugin("DeckPlayerPluginCApi"))->textureRegistrar();
  TextureSource* source = engine->textures();
};

TEST_F(Textures, IdsAreUniqueAndAbove2026GpuSurfacesAreRefused) {
  SolidFrames a(1, 1, 0), b(1, 1, 0), c(1, 1, 0);
  const int64_t ids[] = {registrar->registerTexture(&a.texture), registrar->registerTexture(&b.texture),
                         registrar->registerTexture(&c.texture)};
  EXPECT_GT(ids[0], 2026);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  // Never reused, even after unregistering.
  registrar->unregisterTexture(ids[2]);
  EXPECT_GT(registrar->registerTexture(&c.texture), ids[2]);

  TextureVariant gpu{GpuSurfaceTexture(0, [](size_t, size_t) { return nullptr; })};
  EXPECT_EQ(registrar->registerTexture(&gpu), -1);
  EXPECT_EQ(registrar->registerTexture(nullptr), -1);
}

TEST_F(Textures, FramesAreCopiedAndReleased) {
  SolidFrames frames(4, 2, 0x11223344);
  const int64_t id = registrar->registerTexture(&frames.texture);
  const QImage image = source->frame(id, 640, 360);
  EXPECT_EQ(frames.askedWidth, 640u);
  EXPECT_EQ(frames.askedHeight, 360u);
  ASSERT_EQ(image.size(), QSize(4, 2));
  EXPECT_EQ(image.pixelColor(3, 1), QColor(0x11, 0x22, 0x33, 0x44));
  EXPECT_EQ(frames.releases, 1);
  EXPECT_TRUE(source->frame(id + 1000, 1, 1).isNull());
  // Only of the size asked: another size is handed back uncopied.
  EXPECT_TRUE(source->frameOfSize(id, 640, 360).isNull());
  EXPECT_EQ(frames.releases, 2);
  const QImage exact = source->frameOfSize(id, 4, 2);
  ASSERT_EQ(exact.size(), QSize(4, 2));
  EXPECT_EQ(exact.pixelColor(3, 1), QColor(0x11, 0x22, 0x33, 0x44));
}

// A lent frame is the provider's own memory, given back to it as the call ends; with `exact`, one
// of another size is given back without being shown to the caller.
TEST_F(Textures, LentFramesAreTheProvidersOwnAndGivenBackAfterTheCall) {
  SolidFrames frames(4, 2, 0x11223344);
  const int64_t id = registrar->registerTexture(&frames.texture);
  const struct {
    int64_t id;
    int width, height;
    bool exact;
    bool shown;
  } cases[] = {{id, 640, 360, false, true},
               {id, 4, 2, true, true},
               {id, 640, 360, true, false},
               {id + 1000, 4, 2, false, false}};
  int released = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.exact ? " exact" : ""));
    int calls = 0;
    source->lend(c.id, c.width, c.height, c.exact, [&](const QImage& image) {
      ++calls;
      EXPECT_EQ(frames.releases, released) << "given back before the caller is done";
      if (!c.shown) {
        EXPECT_TRUE(image.isNull());
        return;
      }
      EXPECT_EQ(image.constBits(), frames.pixels.data());
      ASSERT_EQ(image.size(), QSize(4, 2));
      EXPECT_EQ(image.pixelColor(3, 1), QColor(0x11, 0x22, 0x33, 0x44));
    });
    EXPECT_EQ(calls, 1);
    if (c.id == id) ++released;
    EXPECT_EQ(frames.releases, released);
  }
}

// Frames are copied into memory kept from earlier frames, yet a frame someone still holds is never
// written over: not by its own texture's next frame, nor by a texture that follows it.
TEST_F(Textures, AHeldFrameKeepsItsPixelsWhileLaterFramesReuseMemory) {
  SolidFrames first(4, 2, 0x11223344), second(4, 2, 0x55667788);
  const int64_t a = registrar->registerTexture(&first.texture);
  const int64_t b = registrar->registerTexture(&second.texture);
  const uchar* reused = nullptr;
  {
    const QImage dropped = source->frame(a, 4, 2);
    reused = dropped.constBits();
  }
  QImage held = source->frame(a, 4, 2);
  EXPECT_EQ(held.constBits(), reused) << "a dropped frame's memory serves the next one";
  first.pixels[0] = 0x99;
  QImage next = source->frame(a, 4, 2);
  EXPECT_NE(next.constBits(), held.constBits());
  EXPECT_EQ(held.pixelColor(0, 0), QColor(0x11, 0x22, 0x33, 0x44));
  EXPECT_EQ(next.pixelColor(0, 0), QColor(0x99, 0x22, 0x33, 0x44));
  const QImage other = source->frame(b, 4, 2);
  EXPECT_NE(other.constBits(), held.constBits());
  EXPECT_NE(other.constBits(), next.constBits());
  EXPECT_EQ(other.pixelColor(3, 1), QColor(0x55, 0x66, 0x77, 0x88));
  EXPECT_EQ(held.pixelColor(3, 1), QColor(0x11, 0x22, 0x33, 0x44));

  // Memory is kept by capacity: a smaller frame, of any texture, goes into a dropped larger one.
  SolidFrames small(2, 2, 0x0a0b0c0d);
  const int64_t c = registrar->registerTexture(&small.texture);
  const uchar* larger = next.constBits();
  next = QImage();
  const QImage smaller = source->frame(c, 2, 2);
  EXPECT_EQ(smaller.constBits(), larger);
  EXPECT_EQ(smaller.size(), QSize(2, 2));
  EXPECT_EQ(smaller.pixelColor(1, 1), QColor(0x0a, 0x0b, 0x0c, 0x0d));
  EXPECT_EQ(held.pixelColor(3, 1), QColor(0x11, 0x22, 0x33, 0x44));
}

TEST_F(Textures, MarksAreCoalescedAndDeliveredOnTheUiThread) {
  SolidFrames frames(1, 1, 0);
  const int64_t id = registrar->registerTexture(&frames.texture);
  int notes = 0;
  bool onUi = true;
  const int subscription = source->subscribe(id, [&] {
    notes++;
    onUi = onUi && QThread::currentThread() == qApp->thread();
  });
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(registrar->markTextureFrameAvailable(id));
  });
  worker.join();
  EXPECT_EQ(notes, 0) << "never inside the mark";
  pumpPending();
  EXPECT_EQ(notes, 1) << "ten marks before the view looked: one notification";
  EXPECT_TRUE(onUi);
  registrar->markTextureFrameAvailable(id);
  pumpPending();
  EXPECT_EQ(notes, 2);
  source->unsubscribe(subscription);
  registrar->markTextureFrameAvailable(id);
  pumpPending();
  EXPECT_EQ(notes, 2);
  EXPECT_FALSE(registrar->markTextureFrameAvailable(id + 1000));
}

// Marks from a media thread racing the view's notifications lose nothing: once the thread's last
// mark is in, the view is notified after it and sees its frame.
TEST_F(Textures, AMarkRacingANotificationIsNotifiedAgain) {
  SolidFrames frames(1, 1, 0);
  const int64_t id = registrar->registerTexture(&frames.texture);
  std::atomic<int> published{0};
  int seen = 0, notes = 0;
  const int subscription = source->subscribe(id, [&] {
    ++notes;
    seen = published.load();
  });
  constexpr int kFrames = 3000;
  std::atomic<bool> done{false};
  std::thread media([&] {
    for (int i = 1; i <= kFrames; ++i) {
      published = i;
      registrar->markTextureFrameAvailable(id);
      if (i % 64 == 0) std::this_thread::yield();
    }
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents);
  media.join();
  pumpPending();
  EXPECT_EQ(seen, kFrames) << "the last mark was not notified";
  EXPECT_GT(notes, 0);
  EXPECT_LE(notes, kFrames);
  // Unregistered: a notification still queued for it reaches nobody.
  registrar->markTextureFrameAvailable(id);
  registrar->unregisterTexture(id);
  const int before = notes;
  pumpPending();
  EXPECT_EQ(notes, before);
  source->unsubscribe(subscription);
}

TEST_F(Textures, UnregisterCompletesExactlyOnceAfterwards) {
  SolidFrames frames(1, 1, 0);
  const int64_t id = registrar->registerTexture(&frames.texture);
  int known = 0, unknown = 0;
  EXPECT_TRUE(registrar->unregisterTexture(id, [&] { known++; }));
  EXPECT_FALSE(registrar->unregisterTexture(id, [&] { unknown++; }));
  EXPECT_EQ(known + unknown, 0) << "completions run later, on the UI thread";
  EXPECT_FALSE(registrar->markTextureFrameAvailable(id));
  EXPECT_TRUE(source->frame(id, 1, 1).isNull());
  pumpPending();
  EXPECT_EQ(known, 1);
  EXPECT_EQ(unknown, 1);
  pumpPending();
  EXPECT_EQ(known, 1);
}

TEST_F(Textures, CompletionsStillOwedRunWhenTheEngineGoes) {
  SolidFrames frames(1, 1, 0);
  const int64_t id = registrar->registerTexture(&frames.texture);
  int completions = 0;
  registrar->unregisterTexture(id, [&] { completions++; });
  engine.reset();
  EXPECT_EQ(completions, 1);
  pumpPending();
  EXPECT_EQ(completions, 1);
}

// A window and the engine whose textures the widgets in it show.
struct Shown {
  QWidget window;
  Engine engine{Project{}, &window, 100, 100};
  TextureRegistrar* registrar = PluginRegistrar::fromRef(engine.registrarForPlugin("Textures"))->textureRegistrar();
};

// Pages of `memory` in place (mapped), of all its pages.
std::pair<size_t, size_t> pagesIn(const PixelMemory& memory) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((memory.capacity() + page - 1) / page);
  if (mincore(memory.data(), memory.capacity(), in.data()) != 0) return {0, in.size()};
  return {size_t(std::count_if(in.begin(), in.end(), [](unsigned char p) { return p & 1; })), in.size()};
}

// Memory made ahead is faulted in by another thread while its owner already writes into it: the
// owner's pixels stay as written, and every page ends up in place without the owner touching it.
// Memory not made ahead is left to its first write. Memory dropped at once does not stop the
// pages of later memory from being faulted in.
TEST(PixelMemory, MadeAheadIsFaultedInAroundWhatItsOwnerWrites) {
  constexpr int kPopulateWrite = 23;  // the kernel's advice; older kernels refuse it
  void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool populates = madvise(probe, 4096, kPopulateWrite) == 0;
  munmap(probe, 4096);
  if (!populates) GTEST_SKIP() << "this kernel cannot fault memory in ahead";

  for (int i = 0; i < 8; ++i) PixelMemory dropped(size_t(3) << 20, true);
  struct Case {
    size_t bytes;
    bool ahead;
  };
  for (const Case c : {Case{64 << 10, true}, Case{size_t(5) << 20, true}, Case{size_t(5) << 20, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.ahead ? " ahead" : " on first write"));
    PixelMemory memory(c.bytes, c.ahead);
    const size_t written = 1000;
    for (size_t i = 0; i < written; ++i) memory.data()[i] = static_cast<unsigned char>(i * 7 + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto [in, all] = pagesIn(memory);
    while (c.ahead && in < all && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::tie(in, all) = pagesIn(memory);
    }
    if (c.ahead) {
      EXPECT_EQ(in, all);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_LT(pagesIn(memory).first, all);
    }
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(memory.data()[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  }
}

TEST(TextureWidget, PaintsTheTextureAndRepaintsOnEveryMark) {
  Shown shown;
  QWidget& window = shown.window;
  Engine& engine = shown.engine;
  TextureRegistrar* registrar = shown.registrar;
  SolidFrames frames(2, 2, 0x00ff00ff);
  const int64_t id = registrar->registerTexture(&frames.texture);
  TextureWidget widget(engine.textures(), id, &window);
  widget.resize(40, 30);
  const QImage shot = widget.grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 15), QColor(0, 255, 0));

  // Repaints without a mark (an overlay above it changed) draw the frame already copied.
  window.show();
  widget.repaint();
  pumpPending();
  EXPECT_EQ(frames.copies, 1);
  const int before = frames.copies;
  for (size_t i = 0; i < frames.pixels.size(); i += 4) frames.pixels[i] = frames.pixels[i + 2] = 0xff;  // white
  registrar->markTextureFrameAvailable(id);
  ASSERT_TRUE(pumpUntil([&] { return frames.copies > before; }));
  EXPECT_EQ(frames.releases, frames.copies);
  EXPECT_EQ(widget.grab().toImage().pixelColor(20, 15), QColor(255, 255, 255));

  // Another texture: black while it has no frame, never the former picture; then its own.
  SolidFrames next(2, 2, 0x0000ffff);
  next.buffer.buffer = nullptr;
  const int64_t nextId = registrar->registerTexture(&next.texture);
  widget.setTextureId(nextId);
  EXPECT_EQ(widget.grab().toImage().pixelColor(20, 15), QColor(0, 0, 0));
  next.buffer.buffer = next.pixels.data();
  registrar->markTextureFrameAvailable(nextId);
  ASSERT_TRUE(pumpUntil([&] { return widget.grab().toImage().pixelColor(20, 15) == QColor(0, 0, 255); }));

  // A texture that answers with its own size: stretched here at once to the nearest pixel, and
  // still so once it plainly keeps its own (no smooth scale of whole frames on this thread).
  SolidFrames edge(2, 1, 0x000000ff);
  std::fill(edge.pixels.begin() + 4, edge.pixels.end(), 0xff);  // black | white
  const int64_t edgeId = registrar->registerTexture(&edge.texture);
  widget.setTextureId(edgeId);
  const auto row = [&] { return widget.grab().toImage().copy(0, 15, 40, 1); };
  const auto expectNearest = [](const QImage& shot, const char* when) {
    for (int x = 0; x < 40; ++x) EXPECT_EQ(shot.pixelColor(x, 0).red(), x < 20 ? 0 : 255) << x << " " << when;
  };
  expectNearest(row(), "first frame");
  EXPECT_EQ(edge.askedWidth, 40u);
  for (int i = 0; i < 5; ++i) {
    const int copied = edge.copies;
    registrar->markTextureFrameAvailable(edgeId);
    ASSERT_TRUE(pumpUntil([&] { return edge.copies > copied; }));
  }
  expectNearest(row(), "after frames of its own size only");
}

// Every pixel of a frame keeps its own colour, whatever the row's length and wherever a
// translucent pixel lies (that one shows as over black, the rest of its row as it is), taken at
// the widget's size or stretched to it (the nearest pixel: larger or smaller). Rows are converted
// several pixels a step: the cases put the translucent pixel in the first steps and past them, and
// end rows in a part step.
TEST(TextureWidget, ShowsEachPixelOfTheFrameInItsPlace) {
  QWidget window;
  Engine engine(Project{}, &window, 100, 100);
  auto* registrar = PluginRegistrar::fromRef(engine.registrarForPlugin("Textures"))->textureRegistrar();
  const struct {
    QSize frame, widget;
    QPoint translucent;  // none when outside the frame
  } cases[] = {{{11, 3}, {11, 3}, {-1, -1}}, {{13, 4}, {13, 4}, {6, 2}}, {{8, 2}, {8, 2}, {0, 0}},
               {{37, 2}, {37, 2}, {21, 1}},  {{7, 3}, {14, 6}, {2, 1}},  {{40, 4}, {19, 2}, {20, 1}},
               {{40, 4}, {27, 2}, {-1, -1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame.width()) + "x" + std::to_string(c.frame.height()) + " in " +
                 std::to_string(c.widget.width()) + "x" + std::to_string(c.widget.height()));
    SolidFrames frames(size_t(c.frame.width()), size_t(c.frame.height()), 0);
    const auto colour = [](int x, int y) { return qRgba(20 + x * 17, 200 - y * 40, 90 + x * 3 + y * 11, 255); };
    for (int y = 0; y < c.frame.height(); ++y)
      for (int x = 0; x < c.frame.width(); ++x) {
        const QRgb rgba = QPoint(x, y) == c.translucent
                              ? qRgba(qRed(colour(x, y)), qGreen(colour(x, y)), qBlue(colour(x, y)), 128)
                              : colour(x, y);
        uint8_t* p = frames.pixels.data() + (size_t(y) * size_t(c.frame.width()) + size_t(x)) * 4;
        p[0] = uint8_t(qRed(rgba));
        p[1] = uint8_t(qGreen(rgba));
        p[2] = uint8_t(qBlue(rgba));
        p[3] = uint8_t(qAlpha(rgba));
      }
    TextureWidget widget(engine.textures(), registrar->registerTexture(&frames.texture), &window);
    widget.resize(c.widget);
    const QImage shot = widget.grab().toImage();
    // The frame pixel nearest to the middle of each widget pixel.
    const auto nearest = [](int at, int to, int from) { return int((int64_t(at) * 2 + 1) * from / (int64_t(to) * 2)); };
    for (int y = 0; y < c.widget.height(); ++y)
      for (int x = 0; x < c.widget.width(); ++x) {
        const QPoint from(nearest(x, c.widget.width(), c.frame.width()),
                          nearest(y, c.widget.height(), c.frame.height()));
        const QRgb expected =
            from == c.translucent
                ? qPremultiply(qRgba(qRed(colour(from.x(), from.y())), qGreen(colour(from.x(), from.y())),
                                     qBlue(colour(from.x(), from.y())), 128))
                : colour(from.x(), from.y());
        EXPECT_EQ(shot.pixel(x, y) | 0xff000000u, expected | 0xff000000u) << "at " << x << "," << y;
      }
  }
}

// A frame of the widget's size goes straight into the window's own pixels, in its place; what
// repaints between frames (an overlay above it changed) shows that same frame, not one held from
// before, and so does a grab.
TEST(TextureWidget, AFrameShownInTheWindowIsWhatLaterRepaintsShow) {
  Shown view;
  QWidget& window = view.window;
  window.resize(100, 80);
  SolidFrames frames(40, 30, 0x00ff00ff);
  const int64_t id = view.registrar->registerTexture(&frames.texture);
  TextureWidget widget(view.engine.textures(), id, &window);
  widget.setGeometry(10, 5, 40, 30);
  const QColor green(0, 255, 0), white(255, 255, 255);
  EXPECT_EQ(widget.grab().toImage().pixelColor(20, 15), green);  // held for repaints
  window.show();
  const auto onScreen = [&](QPoint at) {
    return QGuiApplication::primaryScreen()->grabWindow(window.winId()).toImage().pixelColor(at);
  };
  ASSERT_TRUE(pumpUntil([&] { return onScreen({30, 20}) == green; }));

  for (size_t i = 0; i < frames.pixels.size(); i += 4) frames.pixels[i] = frames.pixels[i + 2] = 0xff;
  const int before = frames.copies;
  view.registrar->markTextureFrameAvailable(id);
  ASSERT_TRUE(pumpUntil([&] { return onScreen({30, 20}) == white; }));
  EXPECT_EQ(frames.copies, before + 1);
  const QImage seen = QGuiApplication::primaryScreen()->grabWindow(window.winId()).toImage();
  for (const QPoint corner : {QPoint(10, 5), QPoint(49, 5), QPoint(10, 34), QPoint(49, 34)})
    EXPECT_EQ(seen.pixelColor(corner), white) << corner.x() << "," << corner.y();
  for (const QPoint outside : {QPoint(9, 5), QPoint(10, 4), QPoint(50, 34), QPoint(49, 35)})
    EXPECT_NE(seen.pixelColor(outside), white) << outside.x() << "," << outside.y();

  // A part repaints without a new frame: the frame shown, taken again for the part.
  widget.repaint(QRect(0, 0, 8, 8));
  pumpPending();
  EXPECT_EQ(onScreen({12, 7}), white);
  EXPECT_EQ(frames.copies, before + 2) << "the marked frame went straight to the window";
  EXPECT_EQ(frames.releases, frames.copies);
  EXPECT_EQ(widget.grab().toImage().pixelColor(3, 3), white);
}

// A texture that makes frames of the size asked answers with its own (larger) size for a while
// after a resize: meanwhile the widget stretches its last picture instead of taking that one,
// shows the first frame of its new size, and takes the texture's own size if it never follows.
TEST(TextureWidget, AfterAResizeWaitsAWhileForAFrameOfItsNewSize) {
  QWidget window;
  Engine engine(Project{}, &window, 100, 100);
  auto* registrar = PluginRegistrar::fromRef(engine.registrarForPlugin("Textures"))->textureRegistrar();
  SolidFrames canvas(80, 60, 0x00ff00ff), red(40, 30, 0xff0000ff), blue(60, 45, 0x0000ffff);
  std::atomic<SolidFrames*> sized{&red};
  std::atomic<int> asks{0};
  TextureVariant texture{PixelBufferTexture([&](size_t w, size_t h) -> const PixelBuffer* {
    asks++;
    SolidFrames* own = sized.load();
    return own && own->buffer.width == w && own->buffer.height == h ? &own->buffer : &canvas.buffer;
  })};
  const int64_t id = registrar->registerTexture(&texture);
  TextureWidget widget(engine.textures(), id, &window);
  widget.resize(40, 30);
  window.show();
  const auto middle = [&] { return widget.grab().toImage().pixelColor(widget.width() / 2, widget.height() / 2); };
  EXPECT_EQ(middle(), QColor(255, 0, 0));

  const auto mark = [&] {
    const int before = asks;
    registrar->markTextureFrameAvailable(id);
    return pumpUntil([&] { return asks > before; });
  };
  widget.resize(60, 45);
  EXPECT_EQ(middle(), QColor(255, 0, 0)) << "the last picture, stretched";
  ASSERT_TRUE(mark());
  EXPECT_EQ(middle(), QColor(255, 0, 0)) << "the canvas is not taken while the new size is made";
  sized = &blue;
  ASSERT_TRUE(mark());
  EXPECT_EQ(middle(), QColor(0, 0, 255));

  // A size the texture never makes: its own is taken after a few frames.
  widget.resize(50, 40);
  sized = nullptr;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mark());
  EXPECT_EQ(middle(), QColor(0, 255, 0));
}

}  // namespace
}  // namespace toolkit
