// The hand-off of a source's pictures to libobs while the copy of a picture stalls (its thread lost
// its core): the compositor's tick goes on, and the picture still arrives once the copy ends.
#include "scene/module/frame_hand_off.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "started_compositor.h"

namespace deck_player {
namespace {

// Memory whose first read stalls the reader until the test fills it: a copy from it stands still
// in the middle, as a copy does whose thread lost its core.
class StalledMemory {
 public:
  explicit StalledMemory(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_ = (bytes + page - 1) / page * page;
    fd_ = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    data_ = static_cast<uint8_t*>(memory);
    uffdio_api api{};
    api.api = UFFD_API;
    uffdio_register area{};
    area.range = {uintptr_t(data_), size_};
    area.mode = UFFDIO_REGISTER_MODE_MISSING;
    registered_ = fd_ >= 0 && ioctl(fd_, UFFDIO_API, &api) == 0 && ioctl(fd_, UFFDIO_REGISTER, &area) == 0;
  }
  ~StalledMemory() {
    Fill(0);
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  StalledMemory(const StalledMemory&) = delete;
  StalledMemory& operator=(const StalledMemory&) = delete;

  bool ok() const { return registered_; }
  uint8_t* data() const { return data_; }
  // Waits until a thread reads the memory and stands still there.
  bool WaitForReader(int timeoutMs) const {
    pollfd readers{fd_, POLLIN, 0};
    return registered_ && poll(&readers, 1, timeoutMs) == 1;
  }
  // Fills the memory with `value` (once): the readers go on.
  void Fill(uint8_t value) {
    if (!registered_ || filled_) return;
    filled_ = true;
    const std::vector<uint8_t> content(size_, value);
    uffdio_copy copy{};
    copy.dst = uintptr_t(data_);
    copy.src = uintptr_t(content.data());
    copy.len = size_;
    ioctl(fd_, UFFDIO_COPY, &copy);
  }

 private:
  size_t size_ = 0;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  bool registered_ = false;
  bool filled_ = false;
};

// An async source of no module, fed by the hand-off under test: its tick takes the picture libobs
// picked for the frame and keeps its first luma byte.
struct PictureSink {
  obs_source_t* source = nullptr;
  std::atomic<int> luma{-1};
};

obs_source_t* MakePictureSource(const char* name) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    obs_source_info info{};
    info.id = "test_async_pictures";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    info.get_name = [](void*) { return "async pictures"; };
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return new PictureSink{source}; };
    info.destroy = [](void* sink) { delete static_cast<PictureSink*>(sink); };
    info.video_tick = [](void* data, float) {
      auto* sink = static_cast<PictureSink*>(data);
      if (obs_source_frame* picked = obs_source_get_frame(sink->source)) {
        sink->luma = picked->data[0][0];
        obs_source_release_frame(sink->source, picked);
      }
    };
    obs_register_source(&info);
  });
  obs_source_t* source = obs_source_create_private("test_async_pictures", name, nullptr);
  if (source) obs_source_set_async_unbuffered(source, true);
  return source;
}

// The first luma byte of the picture libobs picked last for `source`.
int PickedLuma(obs_source_t* source) { return static_cast<PictureSink*>(obs_obj_get_data(source))->luma; }

constexpr uint32_t kWidth = 320, kHeight = 180;

// An I420 picture over `planes` (kWidth x kHeight, its three planes one after the other).
obs_source_frame2 I420Over(uint8_t* planes) {
  obs_source_frame2 frame{};
  frame.width = kWidth;
  frame.height = kHeight;
  frame.format = VIDEO_FORMAT_I420;
  frame.range = VIDEO_RANGE_PARTIAL;
  video_format_get_parameters(VIDEO_CS_601, frame.range, frame.color_matrix, frame.color_range_min,
                              frame.color_range_max);
  frame.data[0] = planes;
  frame.data[1] = planes + kWidth * kHeight;
  frame.data[2] = frame.data[1] + kWidth * kHeight / 4;
  frame.linesize[0] = kWidth;
  frame.linesize[1] = frame.linesize[2] = kWidth / 2;
  frame.timestamp = os_gettime_ns();
  return frame;
}

// Runs `work` on the graphics thread, between two compositor frames, and waits for it.
void OnGraphics(std::function<void()> work) {
  obs_queue_task(
      OBS_TASK_GRAPHICS, [](void* w) { (*static_cast<std::function<void()>*>(w))(); }, &work, true);
}

TEST(HandOff, APictureWhoseCopyStallsHoldsNeitherTheTickBackNorGetsLost) {
  START_COMPOSITOR(m);
  struct Case {
    const char* what;
    int atOnceBefore;  // pictures handed since the tick before the one that stalls
  };
  const Case cases[] = {
      {"handed at once (libobs copies it)", 0},
      {"waiting for the tick (copied to wait)", 2},
  };
  // A sandbox may refuse user fault handling; without it no copy can be made to stand still.
  if (!StalledMemory(1).ok()) GTEST_SKIP() << "no user fault handling here: " << strerror(errno);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    obs_source_t* source = MakePictureSource(c.what);
    ASSERT_NE(source, nullptr);
    {
      ppcs::FrameHandOff handOff(source);
      // libobs holds pictures of this shape: the next ones may go at once.
      std::vector<uint8_t> grey(kWidth * kHeight * 3 / 2, 128);
      const obs_source_frame2 plain = I420Over(grey.data());
      handOff.Output(plain);
      OnGraphics([&] { handOff.Tick(); });
      for (int i = 0; i < c.atOnceBefore; ++i) handOff.Output(plain);

      StalledMemory memory(grey.size());
      ASSERT_TRUE(memory.ok()) << "no user fault handling: " << strerror(errno);
      const obs_source_frame2 stalled = I420Over(memory.data());
      std::thread decoder([&] { handOff.Output(stalled); });
      const bool copying = memory.WaitForReader(20000);
      EXPECT_TRUE(copying) << "the picture was not copied";

      // The compositor's next tick, while the copy stands still.
      std::mutex mutex;
      std::condition_variable changed;
      bool ticked = false;
      std::function<void()> tick = [&] {
        handOff.Tick();
        std::lock_guard lock(mutex);
        ticked = true;
        changed.notify_all();
      };
      obs_queue_task(
          OBS_TASK_GRAPHICS, [](void* t) { (*static_cast<std::function<void()>*>(t))(); }, &tick, false);
      {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return ticked; }))
            << "the tick waited for a copy";
      }
      memory.Fill(77);
      decoder.join();
      GraphicsTasksDone();  // the tick is over

      // The picture arrives: handed by the next tick if it waited, picked in the frame after.
      OnGraphics([&] { handOff.Tick(); });
      OnGraphics([] {});
      const int luma = PickedLuma(source);
      EXPECT_EQ(luma, 77) << "the picture whose copy stalled did not arrive";
    }
    obs_source_release(source);
  }
}

}  // namespace
}  // namespace deck_player
