/*
 * Sets up a process for compositor tests, turns colours into H.264, feeds it to layout positions
 * and reads the rendered pixels back. The fixture's environment and the log handler have to be in
 * place before libobs starts. After that, access units from the encoder or a file go through
 * FeedPosition, which binds a source and hands them over as frame blocks. RenderOutput then draws
 * the current mode's output into an Image for Near or WritePng. The captured log is the state
 * shared between threads, so the log helpers take one mutex.
 */
#include "compositor_harness.h"

#include <obs.h>
#include <unistd.h>
#include <util/base.h>

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"

namespace fs = std::filesystem;
using deck_player::VideoLayoutManager;

namespace compositor_harness {
namespace {

std::mutex logMutex;
std::vector<std::string> logLines;
std::vector<int> logLevels;  // beside logLines, one per line

// The two pushes happen under one lock, so index i in both vectors always describes the same line.
// Text beyond 8191 characters is cut off by vsnprintf.
void CaptureHandler(int level, const char* format, va_list args, void*) {
  char text[8192];
  vsnprintf(text, sizeof(text), format, args);
  fprintf(stderr, "[obs %d] %s\n", level, text);
  std::lock_guard lock(logMutex);
  logLines.emplace_back(text);
  logLevels.push_back(level);
}

}  // namespace

Fixture MakeFixture(bool brokenModule) {
  Fixture f;
  // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/compositor-fixture.XXXXXX";
  f.root = mkdtemp(pattern);
  f.dataFolder = f.root + "/data";
  f.configHome = f.root + "/config";
  const fs::path built = TVV_OBS_DATA_DIR;
  fs::create_directories(f.dataFolder + "/obs-plugins");
  fs::create_directories(f.dataFolder + "/data/obs-plugins");
  fs::create_directories(f.dataFolder + "/data/libobs");
  fs::create_directories(f.configHome);
  // canonical gives an absolute path, which the link needs because a relative target would be
  // resolved from the link's own folder. It throws if the module has not been built.
  fs::create_symlink(fs::canonical(built / "obs-plugins" / "tvv-sources.so"),
                     f.dataFolder + "/obs-plugins/tvv-sources.so");
  for (const auto& entry : fs::directory_iterator(built / "data/libobs"))
    fs::copy_file(entry.path(), f.dataFolder + "/data/libobs/" + entry.path().filename().string());
  if (brokenModule) std::ofstream(f.dataFolder + "/obs-plugins/broken_module.so") << "not a library";
  // The 1 replaces a value inherited from the user's session, so the test does not touch the real
  // configuration.
  setenv("XDG_CONFIG_HOME", f.configHome.c_str(), 1);
  return f;
}

void UseSmallCanvas(const char* size) { setenv("TVV_COMPOSITOR_CANVAS", size, 0); }

void InstallLogCapture() { base_set_log_handler(CaptureHandler, nullptr); }

// Returns a copy, so the caller can walk it while libobs threads keep appending.
std::vector<std::string> LogLines() {
  std::lock_guard lock(logMutex);
  return logLines;
}

// Graver levels have smaller numbers, hence the <= below: a level of 200 yields errors (100) and
// warnings (200) but leaves out info lines (300).
std::vector<std::string> LogLinesAtMost(int level) {
  std::lock_guard lock(logMutex);
  std::vector<std::string> found;
  for (size_t i = 0; i < logLines.size(); ++i)
    if (logLevels[i] <= level) found.push_back(logLines[i]);
  return found;
}

bool LogContains(const std::string& text) {
  std::lock_guard lock(logMutex);
  for (const auto& line : logLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Searches everything captured so far, so a line logged before the call also counts. The text is
// looked for before the clock is checked, so a timeout of 0 still gets one look. The mutex is free
// during the sleep, which lets the handler add lines.
bool WaitForLog(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!LogContains(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Draws into an offscreen texture, copies that to a staging surface the CPU can map, and copies
// the rows out. The image stays empty for a null source, a zero size, or a failed begin or map.
Image RenderSource(obs_source* source, uint32_t width, uint32_t height) {
  Image image;
  if (!source || !width || !height) return image;
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  obs_enter_graphics();
  gs_texrender_t* tr = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
  gs_stagesurf_t* stage = gs_stagesurface_create(width, height, GS_RGBA);
  if (gs_texrender_begin(tr, width, height)) {
    vec4 clear;
    vec4_zero(&clear);
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    // The projection spans the canvas, not the requested size, so another size scales the picture
    // instead of cropping it: a 1280x720 canvas rendered at 640x360 appears whole at half scale.
    gs_ortho(0.0f, float(m->CanvasWidth()), 0.0f, float(m->CanvasHeight()), -100.0f, 100.0f);
    gs_blend_state_push();
    // One/zero blending writes the source's own colour and alpha over the target, so the pixels
    // read back are not mixed with the clear colour.
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    obs_source_video_render(source);
    gs_blend_state_pop();
    gs_texrender_end(tr);
    gs_stage_texture(stage, gs_texrender_get_texture(tr));
    uint8_t* data = nullptr;
    uint32_t linesize = 0;
    if (gs_stagesurface_map(stage, &data, &linesize)) {
      image.width = width;
      image.height = height;
      image.rgba.resize(size_t(width) * height * 4);
      // Mapped rows may be padded, so linesize can exceed width * 4. Copying row by row drops the
      // padding, which Image::Pixel relies on.
      for (uint32_t y = 0; y < height; ++y)
        memcpy(&image.rgba[size_t(y) * width * 4], data + size_t(y) * linesize, width * 4);
      gs_stagesurface_unmap(stage);
    }
  }
  gs_stagesurface_destroy(stage);
  gs_texrender_destroy(tr);
  obs_leave_graphics();
  return image;
}

Image RenderOutput() {
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  obs_source_t* output = obs_get_output_source(uint32_t(m->CurrentMode()));
  Image image = RenderSource(output, m->CanvasWidth(), m->CanvasHeight());
  // obs_get_output_source added a reference, so it is given back once the picture has been read.
  obs_source_release(output);
  return image;
}

bool WritePng(const Image& image, const std::string& path) {
  if (image.rgba.empty()) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return false;
  ctx->width = int(image.width);
  ctx->height = int(image.height);
  ctx->pix_fmt = AV_PIX_FMT_RGBA;
  ctx->time_base = {1, 1};
  bool ok = false;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) >= 0) {
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->format = AV_PIX_FMT_RGBA;
    // The frame only borrows the image's pixels: no buffer reference is attached, so av_frame_free
    // leaves them alone.
    frame->data[0] = const_cast<uint8_t*>(image.rgba.data());
    frame->linesize[0] = int(image.width * 4);
    if (avcodec_send_frame(ctx, frame) >= 0 && avcodec_receive_packet(ctx, packet) >= 0) {
      // Written under a temporary name and then renamed, so a half-written PNG never appears under
      // the final path.
      const std::string part = path + ".part";
      std::ofstream out(part, std::ios::binary);
      out.write(reinterpret_cast<const char*>(packet->data), packet->size);
      out.close();
      ok = out.good() && std::rename(part.c_str(), path.c_str()) == 0;
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return ok;
}

// A pixel outside the image is a mismatch, so the empty image of a failed render never passes.
// Alpha is not compared.
bool Near(const Image& image, uint32_t x, uint32_t y, int r, int g, int b, int tolerance) {
  if (x >= image.width || y >= image.height) return false;
  const uint8_t* p = image.Pixel(x, y);
  return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

namespace {

struct Yuv {
  int y, u, v;
};

// BT.709, limited range.
Yuv ToYuv(int r, int g, int b) {
  // Adding 0.5 before the cast rounds to nearest, as the results are positive. Red (255, 0, 0) has
  // yf 54.2 and gives y 63, u 102, v 240.
  const double yf = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {int(16 + 219 * yf / 255 + 0.5), int(128 + 224 * (b - yf) / 1.8556 / 255 + 0.5),
          int(128 + 224 * (r - yf) / 1.5748 / 255 + 0.5)};
}

std::vector<AccessUnit> EncodeH264(int width, int height, int frames, Yuv left, Yuv right);

}  // namespace

std::vector<AccessUnit> EncodeSolidH264(int width, int height, int r, int g, int b, int frames) {
  return EncodeH264(width, height, frames, ToYuv(r, g, b), ToYuv(r, g, b));
}

std::vector<AccessUnit> EncodeSplitH264(int width, int height, int frames) {
  return EncodeH264(width, height, frames, ToYuv(255, 0, 0), ToYuv(0, 0, 255));
}

namespace {

// Returns no units when libx264 is missing or does not open. No global header flag is set, so the
// parameter sets travel in the stream with the key pictures and a decoder can start at the first
// unit.
std::vector<AccessUnit> EncodeH264(int width, int height, int frames, Yuv left, Yuv right) {
  std::vector<AccessUnit> units;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return units;
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  ctx->gop_size = 30;
  ctx->max_b_frames = 0;
  // These tags name the same matrix and range that ToYuv uses, so a decoder that honours them
  // converts back to the requested colours.
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  // Zerolatency turns off lookahead and frame delay, so a picture's packet is ready right after it
  // is sent.
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) >= 0) {
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(frame, 0);
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, packet) >= 0) {
        units.push_back(
            {std::vector<uint8_t>(packet->data, packet->data + packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet);
      }
    };
    for (int i = 0; i < frames; ++i) {
      // The encoder may still hold a reference to the previous picture's buffer; this gives the
      // frame its own copy before it is painted again.
      av_frame_make_writable(frame);
      const int half = width / 2;
      for (int y = 0; y < height; ++y) {
        memset(frame->data[0] + y * frame->linesize[0], left.y, half);
        memset(frame->data[0] + y * frame->linesize[0] + half, right.y, width - half);
      }
      // In 4:2:0 a chroma sample covers 2x2 pixels, so both the rows and the split point are
      // halved: at width 640 luma splits at 320 and chroma at 160.
      for (int y = 0; y < height / 2; ++y) {
        memset(frame->data[1] + y * frame->linesize[1], left.u, half / 2);
        memset(frame->data[1] + y * frame->linesize[1] + half / 2, right.u, width / 2 - half / 2);
        memset(frame->data[2] + y * frame->linesize[2], left.v, half / 2);
        memset(frame->data[2] + y * frame->linesize[2] + half / 2, right.v, width / 2 - half / 2);
      }
      frame->pts = i;
      if (avcodec_send_frame(ctx, frame) >= 0) drain();
    }
    // A null frame tells the encoder the stream has ended, and the last drain collects whatever it
    // still held.
    avcodec_send_frame(ctx, nullptr);
    drain();
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return units;
}

}  // namespace

std::vector<AccessUnit> ReadH264File(const std::string& path) {
  std::vector<AccessUnit> units;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return units;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // The parser may read a little past its input, so zeroed padding is added; size keeps the real
  // length so the padding is not parsed as stream data.
  bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const size_t size = bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE;
  size_t pos = 0;
  while (parser && ctx) {
    uint8_t* out = nullptr;
    int outSize = 0;
    // The parser knows a unit is complete only when the next one begins. At the end of the data it
    // is called with null to release the last unit, and the loop stops once such a call yields
    // nothing.
    const bool end = pos >= size;
    int used = av_parser_parse2(parser, ctx, &out, &outSize, end ? nullptr : bytes.data() + pos,
                                end ? 0 : int(size - pos), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    pos += size_t(used);
    if (outSize > 0) units.push_back({std::vector<uint8_t>(out, out + outSize), parser->key_frame == 1});
    if (end && outSize == 0) break;
  }
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return units;
}

// Units are written back to back with no index. Their Annex B start codes let ReadH264File split
// them again, and it takes the key flags from the parser.
bool WriteH264File(const std::string& path, const std::vector<AccessUnit>& units) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& unit : units)
    out.write(reinterpret_cast<const char*>(unit.bytes.data()), std::streamsize(unit.bytes.size()));
  return out.good();
}

// The block carries the address of the unit's bytes, not a copy, so the unit must stay alive
// during the call. With the identity flag, the ids come from the source's current settings and
// therefore match what FeedPosition bound.
int SubmitAccessUnit(obs_source* source, const AccessUnit& unit, uint32_t extraFlags) {
  ppcs_frame_block block{};
  block.type = unit.key ? 0 : 1;
  block.length = uint32_t(unit.bytes.size());
  block.flags = PPCS_BLOCK_VALID | (unit.key ? PPCS_BLOCK_KEY : 0) | extraFlags;
  block.data = uint64_t(uintptr_t(unit.bytes.data()));
  if (extraFlags & PPCS_BLOCK_IDENTITY) {
    obs_data_t* settings = obs_source_get_settings(source);
    block.client_id = obs_data_get_int(settings, "client_pid");
    block.mode = int32_t(obs_data_get_int(settings, "play_type"));
    block.channel = int32_t(obs_data_get_int(settings, "sensor_id"));
    block.intent_id = obs_data_get_int(settings, "playback_intent_id");
    obs_data_release(settings);
  }
  return obs_source_user_func(source, &block, block.length, 0, nullptr);
}

obs_source* FeedPosition(int mode, int position, int64_t clientId, int channel, const std::vector<AccessUnit>& units,
                         std::vector<int>* results) {
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  int bound = position;
  // Client 7 on channel 2 gives "-7-2".
  const std::string suffix = "-" + std::to_string(clientId) + "-" + std::to_string(channel);
  obs_sceneitem_t* item = m->BindPositionSource(suffix, &bound, mode);
  if (!item) return nullptr;
  obs_source_t* source = obs_sceneitem_get_source(item);
  std::string loading;
  {
    PpcsSettingsLock lock(source);
    obs_data_t* settings = obs_source_get_settings(source);
    // Copied into a std::string because the returned pointer belongs to the settings object, which
    // is released on the next line.
    loading = obs_data_get_string(settings, "loaddingFrame");
    obs_data_release(settings);
  }
  obs_data_t* binding = obs_data_create();
  obs_data_set_int(binding, "decode_id", PPCS_DECODE_H264);
  obs_data_set_int(binding, "client_pid", clientId);
  obs_data_set_int(binding, "sensor_id", channel);
  obs_data_set_int(binding, "play_type", mode);
  obs_data_set_string(binding, "currentFrame", loading.c_str());
  // Under the source's settings lock, as the device writes them: the graphics thread reads them.
  PpcsUpdateSettings(source, binding);
  obs_data_release(binding);
  // The units follow the settings update because the identity flag makes SubmitAccessUnit read the
  // client, channel and mode back from the source. With no units, the position is only bound.
  for (const AccessUnit& unit : units) {
    int rc = SubmitAccessUnit(source, unit, PPCS_BLOCK_IDENTITY);
    if (results) results->push_back(rc);
  }
  return source;
}

// _exit skips the usual flushing of stdio buffers, so both streams are flushed by hand or the last
// test output could be lost.
void ExitNow(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace compositor_harness
