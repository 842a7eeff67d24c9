/*
 * Drives a playback device from a test and observes what comes out of it. CameraLink supplies a
 * logged-in client, Front turns start and stop calls into an immediate intent plus a queued task,
 * EventLog collects the device's callbacks, and Wall pulls the composed picture and cuts cells
 * from it. The remaining functions read slot pixels, painted frame numbers, colours and JPEG
 * files. Device callbacks and the test thread meet in EventLog under its mutex, while Front's
 * worker runs its tasks one at a time in the order they were posted.
 */
#include "deck_harness.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "client/client_connect.h"
#include "client/client_io.h"
#include "client/peer_client.h"
#include "compositor_textures.h"
#include "device/qel_device.h"
#include "p2p/qv_p2p/qv_config.h"
#include "scene/video_layout_manager.h"

namespace deck_harness {

using deck_player::QelDevice;
using deck_player::VideoLayoutManager;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// False when no application object exists, so callers then take the plain blocking path.
bool OnUiThread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

// --- EventLog ---

deck_player::PlaybackEventCallback EventLog::Callback() {
  // The callback holds a bare pointer to this log, so the log must outlive the device's last call
  // to it.
  return [this](const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
    // Notified under the lock: once a reader holds the lock after the device's last event, the
    // log may be destroyed.
    std::lock_guard lock(mutex_);
    events_.push_back({event, a, b, channel, extra, NowMs(), SteadyMs()});
    changed_.notify_all();
    return 0;
  };
}

std::vector<Event> EventLog::All() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> EventLog::Named(const std::string& name, int32_t channel) const {
  std::vector<Event> out;
  std::lock_guard lock(mutex_);
  for (const Event& e : events_)
    if (e.event == name && (channel == kAnyChannel || e.channel == channel)) out.push_back(e);
  return out;
}

size_t EventLog::Count(const std::string& name, int32_t channel) const { return Named(name, channel).size(); }

// Counts what is in the log since the last Clear, not just new arrivals: waiting for 1 returns at
// once if such an event is already there.
bool EventLog::WaitFor(const std::string& name, size_t count, int timeoutMs, int32_t channel) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Must run with mutex_ held. It counts in place because Count would lock the same mutex again
  // and deadlock.
  auto enough = [&] {
    size_t n = 0;
    for (const Event& e : events_)
      if (e.event == name && (channel == kAnyChannel || e.channel == channel)) ++n;
    return n >= count;
  };
  if (OnUiThread()) {
    // The UI thread keeps serving the toolkit (texture copies) while it waits.
    return compositor_harness::PumpUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return enough();
        },
        timeoutMs);
  }
  std::unique_lock lock(mutex_);
  // The wait releases the mutex so the callback can add events. At the deadline the condition is
  // tested once more, and that result is the answer.
  return changed_.wait_until(lock, deadline, enough);
}

void EventLog::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// --- Wall ---

bool Wall::Start(int layout, int liveCapacity, int recordCapacity) {
  // The static initialiser runs once and keeps its result, so a failed first start makes later
  // calls return false as well.
  static bool started = [liveCapacity, recordCapacity] {
    compositor_harness::UseSmallCanvas();
    static compositor_harness::Fixture fixture = compositor_harness::MakeFixture();
    auto* m = VideoLayoutManager::GetInstance();
    if (!m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {liveCapacity, recordCapacity, 1})) return false;
    // Has to come before the page is registered below, since this hands the compositor its texture
    // registrar.
    compositor_harness::StartTextureEngine();
    return true;
  }();
  if (!started) return false;
  auto* m = VideoLayoutManager::GetInstance();
  layout_ = layout;
  m->SetCurrentMode(0);
  m->SetLayoutType(0, layout);
  pageTexture_ = m->RenderRegisterScene2(0, layout, 0, 0);
  return pageTexture_ > 0;
}

Image Wall::Pull() const { return compositor_harness::TextureFrame(pageTexture_); }

Image Wall::Cell(const Image& wall, int position) const {
  Image cell;
  deck_player::CellRect rect;
  if (wall.rgba.empty() || !VideoLayoutManager::GetInstance()->GetCellRect(layout_, position, &rect)) return cell;
  // The texture may be copied at another size than the canvas.
  auto* m = VideoLayoutManager::GetInstance();
  // Scales from canvas to texture and rounds to the nearest pixel. With a 640x360 canvas copied at
  // 320x180 the factors are 0.5, so a cell at x 320 with width 320 is cut from x 160 with width
  // 160.
  const double sx = double(wall.width) / m->CanvasWidth(), sy = double(wall.height) / m->CanvasHeight();
  const uint32_t x0 = uint32_t(rect.x * sx + 0.5), y0 = uint32_t(rect.y * sy + 0.5);
  // Start and size are rounded separately and can together pass the edge by a pixel; the minimum
  // keeps the row copies inside the wall picture.
  cell.width = std::min<uint32_t>(uint32_t(rect.width * sx + 0.5), wall.width - x0);
  cell.height = std::min<uint32_t>(uint32_t(rect.height * sy + 0.5), wall.height - y0);
  cell.rgba.resize(size_t(cell.width) * cell.height * 4);
  for (uint32_t y = 0; y < cell.height; ++y)
    memcpy(&cell.rgba[size_t(y) * cell.width * 4], wall.Pixel(x0, y0 + y), size_t(cell.width) * 4);
  return cell;
}

Image Wall::WaitForCell(int position, const std::function<bool(const Image&)>& check, int timeoutMs) const {
  Image cell;
  compositor_harness::PumpUntil(
      [&] {
        cell = Cell(Pull(), position);
        return !cell.rgba.empty() && check(cell);
      },
      timeoutMs);
  return cell;
}

// --- CameraLink ---

CameraLink::~CameraLink() { Close(); }

// Replaces any earlier connection. Each failure after the client exists closes it again, so
// Handle() is then 0 and the reason is left in `error_`.
bool CameraLink::Connect(const std::string& id, const std::string& param, const std::string& password,
                         const std::string& user) {
  Close();
  client_ = client_create(id.c_str(), nullptr);
  if (!client_) {
    error_ = "the id " + id + " is not usable";
    return false;
  }
  const int state = client_connect(client_, 126, param.c_str(), 0, nullptr);
  if (state != CONNECT_STATUS_ONLINE) {
    error_ = "the camera could not be reached (state " + std::to_string(state) + ")";
    Close();
    return false;
  }
  if (!client_login(client_, user.c_str(), password.c_str())) {
    error_ = "the login could not be written";
    Close();
    return false;
  }
  // The camera's answer to the login (result=0 when accepted).
  std::string text;
  char buffer[1024];
  const int64_t until = SteadyMs() + 5000;
  // The answer may arrive in pieces, so the text is gathered until a result shows up or five
  // seconds have passed.
  while (SteadyMs() < until && text.find("result=") == std::string::npos) {
    int got = 0;
    client_read(client_, 0, buffer, sizeof buffer, 200, &got);
    // A zero or negative count adds nothing.
    text.append(buffer, size_t(got > 0 ? got : 0));
  }
  // Silence ends here too: without any answer the text holds no result, and the same error is set.
  if (text.find("result=0;") == std::string::npos) {
    error_ = "the camera refused the login";
    Close();
    return false;
  }
  return true;
}

bool CameraLink::ConnectEngine(const std::string& id, const std::string& configFile, const std::string& password) {
  qv::EngineConfig config;
  std::string why;
  if (!qv::loadConfig(configFile, config, why)) {
    error_ = "the engine configuration cannot be read: " + why;
    return false;
  }
  // Set before connecting, and it replaces a value already in the environment. It applies to the
  // whole process, so a later call with another file changes it for everyone.
  setenv(qv::kConfigEnv, configFile.c_str(), 1);
  return Connect(id, config.engineInitString, password);
}

// Without a client this answers false and writes nothing, as the other requests do.
bool CameraLink::RequestLive(int substream) {
  const std::string cgi = "livestream.cgi?streamid=10&substream=" + std::to_string(substream) + "&";
  return client_ && client_write_cgi(client_, cgi.c_str(), 5000);
}

bool CameraLink::RequestAudio() { return client_ && client_write_cgi(client_, "audiostream.cgi?streamid=7&", 5000); }

bool CameraLink::ChangeSize(int substream) {
  const std::string cgi = "camera_control.cgi?param=16&value=" + std::to_string(substream) + "&";
  return client_ && client_write_cgi(client_, cgi.c_str(), 5000);
}

bool CameraLink::StopLive() { return client_ && client_write_cgi(client_, "livestream.cgi?streamid=16&", 5000); }

// The client pointer as a number, 0 when not connected. A value kept from before Close no longer
// names a live client.
int64_t CameraLink::Handle() const { return int64_t(reinterpret_cast<uintptr_t>(client_)); }

// Can be called repeatedly: the pointer is cleared, so the destructor after an explicit Close does
// nothing. The client is disconnected before it is released.
void CameraLink::Close() {
  if (!client_) return;
  client_disconnect(client_);
  client_release_for_traffic(client_);
  client_ = nullptr;
}

// --- Front ---

Front::Front(std::shared_ptr<QelDevice> device) : device_(std::move(device)) {
  // Started in the body, when the mutex, condition and queue that Run uses are already
  // constructed.
  worker_ = std::thread([this] { Run(); });
}

Front::~Front() {
  {
    // The flag changes under the lock so that the worker cannot miss the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void Front::Run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means the object is stopping. While work remains the loop goes on, so
      // futures already handed out still get their values.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a task may itself call Post or NextRevision.
    work();
  }
}

void Front::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

int64_t Front::NextRevision() {
  std::lock_guard lock(mutex_);
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Keeps revisions rising even if two calls share a microsecond or the system clock is set back:
  // after 5000, a clock reading of 4990 gives 5001.
  lastRevision_ = std::max(lastRevision_ + 1, micros);
  return lastRevision_;
}

std::vector<std::string> Front::Log() const {
  std::lock_guard lock(logMutex_);
  return log_;
}

std::future<int> Front::LivePlay(std::vector<int32_t> positions, int64_t channels,
                                 deck_player::PlaybackEventCallback callback, int64_t revision) {
  if (revision <= 0) revision = NextRevision();
  // One bit for each of 16 channels. A negative value selects all of them; higher bits are cut
  // off, so 0x10005 becomes 0x0005.
  const uint64_t mask = channels < 0 ? 0xffffu : uint64_t(channels) & 0xffffu;
  // Begun on the calling thread, before anything is queued, so a stop requested later is already
  // known when the queued start looks at its token.
  const deck_player::PlaybackIntentToken token = device_->BeginPlaybackIntent(0, revision, mask, false);
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  auto reject = [this, revision](const char* stage, int native) {
    char line[256];
    snprintf(line, sizeof line,
             "[PLAYBACK_CONTROL] start_rejected client=%lld mode=0 revision=%llu stage=%s "
             "native_result=%d",
             (long long)device_->ClientHandle(), (unsigned long long)revision, stage, native);
    std::lock_guard lock(logMutex_);
    log_.push_back(line);
  };
  Post([this, token, mask, channels, positions = std::move(positions), callback = std::move(callback), promise,
        reject]() mutable {
    // Time may have passed in the queue. A mask of 0 means the token no longer holds for any
    // channel, so the start is given up before the device is asked to play.
    const uint64_t current = device_->CurrentIntentMask(token);
    if (current == 0) {
      reject("before_start_token_invalid", 0);
      promise->set_value(-1);
      return;
    }
    device_->StorePlaybackIntentToken(token, current);
    const uint64_t bound = device_->FilterBoundLiveChannels(mask);
    // Answers -1 like a rejection, but adds no line to the log.
    if (bound == 0) {
      promise->set_value(-1);
      return;
    }
    // The index in `positions` is the channel. Channels that are not bound get -1: with bound 0x5,
    // {4, 5, 6, 7} becomes {4, -1, 6, -1}. Testing n first also keeps the shift in range.
    for (size_t n = 0; n < positions.size(); ++n)
      if (n > 15 || !(bound & (uint64_t{1} << n))) positions[n] = -1;
    const int started = device_->LivePlay(positions, callback, channels);
    // The token is looked at again because a stop can come in while LivePlay runs. In that case a
    // rejection is logged, yet the future still carries LivePlay's own result.
    const uint64_t after = device_->CurrentIntentMask(token);
    if (started >= 0 && after != 0)
      device_->RefreshBoundChannels(0, after, started == 1);
    else
      reject(started < 0 ? "native_result" : "after_start_token_invalid", started);
    promise->set_value(started);
  });
  return result;
}

std::future<bool> Front::QuitLivePlay(int channel, int quitCode, int64_t revision, bool preserve) {
  if (revision <= 0) revision = NextRevision();
  // Both records are made on the calling thread, so starts still waiting in the queue can see the
  // stop before the quit task has its turn.
  device_->SetPlaybackIntent(0, revision, false, channel);
  device_->MarkPlaybackStopGeneration(0, revision, channel);
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> result = promise->get_future();
  Post([this, channel, quitCode, revision, preserve, promise] {
    bool ok = false;
    // An exception is logged and answered as false, so the promise is still fulfilled and the
    // caller does not wait on it in vain.
    try {
      ok = device_->QuitPlaybackForIntent(0, revision, channel, -1, preserve, 0, quitCode);
    } catch (const std::exception& e) {
      std::lock_guard lock(logMutex_);
      log_.push_back(std::string("Playback stop exception error=") + e.what());
    }
    promise->set_value(ok);
  });
  return result;
}

// --- Pictures ---

Image SlotPixels(QelDevice& device, int mode, int channel) {
  Image image;
  deck_player::QelRender& slot = device.Slot(mode, channel);
  uint32_t w = 0, h = 0;
  // A successful acquire must be paired with the release below, and the pixels are copied in
  // between. On null nothing was acquired, so nothing is released.
  uint8_t* pixels = QelDevice::AcquireSlotPixels(&slot, &w, &h);
  if (!pixels) return image;
  image.width = w;
  image.height = h;
  image.rgba.assign(pixels, pixels + size_t(w) * h * 4);
  deck_player::SlotTextureRelease(&slot);
  return image;
}

namespace {

// Average brightness from 0 to 255, or -1 when all three pixels lie outside the picture. The
// weights add up to 256, so pure white gives exactly 255.
int Luma(const Image& image, int cx, int cy) {
  // Three pixels of one row: the blocks of a small cell are only a few rows high.
  int sum = 0, n = 0;
  for (int y = cy; y == cy; ++y)
    for (int x = cx - 1; x <= cx + 1; ++x) {
      if (x < 0 || y < 0 || x >= int(image.width) || y >= int(image.height)) continue;
      const uint8_t* p = image.Pixel(uint32_t(x), uint32_t(y));
      sum += (p[0] * 54 + p[1] * 183 + p[2] * 19) / 256;
      ++n;
    }
  return n ? sum / n : -1;
}

}  // namespace

int ReadFrameNumber(const Image& image, int x, int y, int width, int height) {
  if (image.rgba.empty() || width < 32 || height < 8) return -1;
  // Sampled slightly below the top edge: width 320 gives 5 rows down, and narrow regions still
  // move down by one.
  const int row = y + std::max(1, width / 64);
  int number = 0;
  for (int b = 0; b < 16; ++b) {
    // Samples the middle of each block. At width 320 a block is 20 wide, so the samples fall at
    // 10, 30 and so on up to 310.
    const int luma = Luma(image, x + (2 * b + 1) * width / 32, row);
    // The leftmost block is the highest bit, so a row ending in white, black, white after black
    // blocks reads as 5. Brightness from 70 to 170, or a sample outside the picture, voids the
    // whole number instead of guessing a bit.
    if (luma > 170)
      number = (number << 1) | 1;
    else if (luma >= 0 && luma < 70)
      number <<= 1;
    else
      return -1;
  }
  return number;
}

Rgb MeanColour(const Image& image, int x, int y, int width, int height) {
  Rgb mean;
  int64_t r = 0, g = 0, b = 0, n = 0;
  // The region is clipped to the picture. If nothing is left of it, the result is black, the same
  // as for a truly black region.
  for (int yy = std::max(0, y); yy < std::min(int(image.height), y + height); ++yy)
    for (int xx = std::max(0, x); xx < std::min(int(image.width), x + width); ++xx) {
      const uint8_t* p = image.Pixel(uint32_t(xx), uint32_t(yy));
      r += p[0];
      g += p[1];
      b += p[2];
      ++n;
    }
  if (n) mean = {int(r / n), int(g / n), int(b / n)};
  return mean;
}

// Compares each channel separately and includes the limit: with tolerance 30, 200 matches 230 but
// not 231.
bool ColourNear(Rgb a, int r, int g, int b, int tolerance) {
  return std::abs(a.r - r) <= tolerance && std::abs(a.g - g) <= tolerance && std::abs(a.b - b) <= tolerance;
}

Image ReadJpeg(const std::string& path) {
  Image image;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return image;
  // FFmpeg's readers may run past the end of the data, so zeroed padding is added; the packet size
  // below leaves it out.
  bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (ctx && avcodec_open2(ctx, codec, nullptr) >= 0) {
    packet->data = bytes.data();
    packet->size = int(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(ctx, packet) >= 0 && avcodec_receive_frame(ctx, frame) >= 0) {
      // Source and target have the same size, so this just converts the decoder's pixel format to
      // RGBA.
      SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (sws) {
        image.width = uint32_t(frame->width);
        image.height = uint32_t(frame->height);
        image.rgba.resize(size_t(image.width) * image.height * 4);
        uint8_t* dst[1] = {image.rgba.data()};
        const int stride[1] = {int(image.width * 4)};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        sws_freeContext(sws);
      }
    }
  }
  // The bytes belong to the vector, so the packet lets go of them before it is freed.
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  // These free calls accept null, so the paths without a codec or context can end here as well.
  avcodec_free_context(&ctx);
  return image;
}

}  // namespace deck_harness
