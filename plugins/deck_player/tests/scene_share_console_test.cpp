// Scene sharing between two processes, as the application drives it: console A renders and serves
// its wall, console B shows it; then A shares the page as H.264 (scaled up to 1280 x 720). Both
// consoles run on the test's X display.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <string>
#include <vector>

#include "console_bytes.h"
#include "deck_console.h"

namespace {

using deck_console::DeckConsole;
using deck_console::Int;
using deck_console::Int64;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPip = "app_pip_eChannel";
constexpr const char* kVideo = "app_page_share_video_eChannel";

// The pip events of a console, in order.
std::vector<std::string> PipTexts(PluginConsoleProcess& console) {
  std::vector<std::string> texts;
  for (const Json& line : console.lines())
    if (line.value("event", "") == kPip && line.contains("data") && line["data"].is_string())
      texts.push_back(line["data"].get<std::string>());
  return texts;
}

// What a view copies of a texture at `points` (null when no frame came within the time-out).
Json ReadTexture(PluginConsoleProcess& console, int64_t texture, const Json& points, const fs::path& png) {
  static int reads = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string id = "read" + std::to_string(++reads);
    if (attempt > 0) console.send({{"sleep_ms", 50}});  // the next frame
    console.send({{"id", id}, {"texture", texture}, {"at", points}, {"png", png.string()}});
    auto line = console.waitFor([&](const Json& l) { return l.value("id", Json()) == id; }, 20000);
    if (line && (*line)["result"].is_object()) return (*line)["result"];
  }
  return Json();
}

// Access units decoded with FFmpeg's H.264 decoder into RGBA pictures.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
std::vector<Decoded> DecodeH264(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<Decoded> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context || avcodec_open2(context, codec, nullptr) < 0) return out;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      Decoded d;
      d.width = frame->width;
      d.height = frame->height;
      d.rgba.resize(size_t(d.width) * d.height * 4);
      SwsContext* sws = sws_getContext(d.width, d.height, AVPixelFormat(frame->format), d.width, d.height,
                                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      uint8_t* dst[1] = {d.rgba.data()};
      const int dstStride[1] = {d.width * 4};
      sws_scale(sws, frame->data, frame->linesize, 0, d.height, dst, dstStride);
      sws_freeContext(sws);
      out.push_back(std::move(d));
    }
  };
  for (const auto& unit : units) {
    av_new_packet(packet, int(unit.size()));
    memcpy(packet->data, unit.data(), unit.size());
    if (avcodec_send_packet(context, packet) == 0) drain();
    av_packet_unref(packet);
  }
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return out;
}

// NAL unit types of an Annex B access unit.
std::vector<int> NalTypes(const std::vector<uint8_t>& unit) {
  std::vector<int> types;
  for (size_t i = 2; i + 1 < unit.size(); ++i)
    if (unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] == 1) types.push_back(unit[i + 1] & 0x1F);
  return types;
}

int MaxChannelDifference(const Json& a, const Json& b) {
  int worst = 0;
  for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[c].get<int>() - b[c].get<int>()));
  return worst;
}

TEST(SceneShareConsoles, BShowsTheWallAServesAndAsH264ThePageDecodesToTheWall) {
  DeckConsole a, b;
  const std::string pipe = "wall-share-" + std::to_string(getpid());
  // A 640 x 360 canvas: the machine running the suite is shared, and a reader that falls 500 ms
  // behind on 8 MB frames loses its pipe.
  ASSERT_TRUE(a.Start({"TVV_COMPOSITOR_CANVAS=640x360"}));
  a.console.send({{"listen", kPip}, {"args", "create_pip_event"}});
  ASSERT_EQ(a.Result("initialOBS", {TVV_BUILD_DIR, 1.0, "", "", 64, 1, 1}, 60000), true);
  const int64_t wall = Int(a.Result("renderRegisterScene2", {0, 1, 0, 2}));
  ASSERT_GT(wall, 2026);
  ASSERT_EQ(a.Result("createIpcServer", {pipe}), true);
  EXPECT_EQ(a.console.event(kPip, [](const Json& d) { return d == "服务启动成功"; }), "服务启动成功");

  ASSERT_TRUE(b.Start());
  b.console.send({{"listen", kPip}, {"args", "create_pip_event"}});
  const std::string connect = Json{{"pipName", pipe}, {"fromSceneTextureId", wall}}.dump();
  ASSERT_EQ(b.Result("createIpcClient", {connect}, 20000), true);
  const Json ok = b.console.event(
      kPip,
      [](const Json& d) { return d.is_string() && d.get<std::string>().find("VideoTextureOK") != std::string::npos; },
      20000);
  ASSERT_TRUE(ok.is_string()) << "no texture on B";
  const Json okDoc = Json::parse(ok.get<std::string>());
  EXPECT_EQ(okDoc["transport"], "pixel-copy");
  const int64_t shown = okDoc["texture_id"].get<int64_t>();
  const std::vector<std::string> bTexts = PipTexts(b.console);
  ASSERT_GE(bTexts.size(), 2u);
  EXPECT_EQ(bTexts[0], R"({"type":"init"})");
  EXPECT_EQ(bTexts[1], ok.get<std::string>());

  // A heard B connect and report ready for the wall.
  const std::string ready =
      R"({"fromSceneTextureId":)" + std::to_string(wall) + R"(,"ready":true,"supportsDxgiSharedTexture":true})";
  EXPECT_FALSE(a.console.event(kPip, [](const Json& d) { return d == R"({"message":"已连接Client 1"})"; }).is_null());
  const std::string heard = Json{{"message", "收到Client 1 消息: " + ready}}.dump();
  EXPECT_FALSE(a.console.event(kPip, [&](const Json& d) { return d == heard; }).is_null()) << heard;
  EXPECT_TRUE(a.WaitForLog("[LiveExtensionD3D11][Producer] client ready, sid=1 sceneTextureId=" + std::to_string(wall) +
                           " shared=true"));

  // B's texture shows A's wall, cell by cell (layout 1: four cells), with the grid lines between
  // them where A draws them: the cell centres, then columns and rows of points across each line.
  Json points = {{160, 90}, {480, 90}, {160, 270}, {480, 270}};
  for (int y : {0, 1, 2, 177, 178, 179, 180, 181, 182, 357, 358, 359}) points.push_back({160, y});
  for (int x : {0, 1, 2, 317, 318, 319, 320, 321, 322, 637, 638, 639}) points.push_back({x, 90});
  const fs::path artifacts = fs::path(TVV_BUILD_DIR) / "artifacts";
  fs::create_directories(artifacts);
  // (The wall may still change in its first frames, the grid overlay appearing: B shows what A
  // shows once B's latest frame is one A also rendered, so both are read until they agree.)
  auto agree = [&](const Json& x, const Json& y) {
    for (size_t i = 0; i < points.size(); ++i)
      if (MaxChannelDifference(x["pixels"][i], y["pixels"][i]) > 2) return false;
    return true;
  };
  Json served, copy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) b.console.send({{"sleep_ms", 50}});
    copy = ReadTexture(b.console, shown, points, artifacts / "scene_share_consumer_wall.png");
    served = ReadTexture(a.console, wall, points, artifacts / "scene_share_producer_wall.png");
    if (!served.is_object() || !copy.is_object() || agree(served, copy)) break;
  }
  ASSERT_TRUE(served.is_object() && copy.is_object());
  EXPECT_EQ(copy["width"], 640);
  EXPECT_EQ(copy["height"], 360);
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i].dump());
    EXPECT_LE(MaxChannelDifference(served["pixels"][i], copy["pixels"][i]), 2)
        << served["pixels"][i].dump() << " vs " << copy["pixels"][i].dump();
  }

  // The page as H.264: 1281 x 721 asked, 1280 x 720 delivered.
  a.console.send({{"listen", kVideo}, {"args", "page_share_h264"}});
  const Json share = {{"sessionId", "s1"}, {"textureId", Int64(wall)}, {"width", 1281},
                      {"height", 721},     {"framesPerSecond", 15},    {"bitrate", 2000000}};
  ASSERT_EQ(a.Result("startPageShareH264", share), true);
  std::vector<Json> units;
  ASSERT_TRUE(deck_console::Eventually(
      [&] {
        units.clear();
        for (const Json& line : a.console.lines())
          if (line.value("event", "") == kVideo && line.contains("data")) units.push_back(line["data"]);
        return units.size() >= 5;
      },
      30000))
      << "access units: " << units.size();
  EXPECT_EQ(a.Result("stopPageShareH264", {{"sessionId", "s1"}, {"textureId", Int64(wall)}}), true);
  EXPECT_EQ(a.Result("stopPageShareH264", {{"sessionId", "s1"}, {"textureId", Int64(wall)}}), false);

  std::vector<std::vector<uint8_t>> bytes;
  for (const Json& unit : units) {
    EXPECT_EQ(unit["sessionId"], "s1");
    EXPECT_EQ(unit["width"], 1280);
    EXPECT_EQ(unit["height"], 720);
    bytes.push_back(console_bytes::bytesOf(unit["data"]));
  }
  EXPECT_EQ(units[0]["keyFrame"], true);
  ASSERT_GE(bytes[0].size(), 4u);
  EXPECT_TRUE((bytes[0][0] == 0 && bytes[0][1] == 0 && bytes[0][2] == 1) ||
              (bytes[0][0] == 0 && bytes[0][1] == 0 && bytes[0][2] == 0 && bytes[0][3] == 1));
  const std::vector<int> nals = NalTypes(bytes[0]);
  EXPECT_NE(std::find(nals.begin(), nals.end(), 7), nals.end()) << "no sequence parameter set";
  EXPECT_NE(std::find(nals.begin(), nals.end(), 8), nals.end()) << "no picture parameter set";
  const std::vector<Decoded> pictures = DecodeH264(bytes);
  ASSERT_EQ(pictures.size(), bytes.size());
  // The decoded page is the wall: each point, scaled to 1280 x 720, within the codec's error.
  const Decoded& last = pictures.back();
  EXPECT_EQ(last.width, 1280);
  EXPECT_EQ(last.height, 720);
  for (size_t i = 0; i < 4; ++i) {  // the cell centres, away from sharp edges
    SCOPED_TRACE(points[i].dump());
    const int x = points[i][0].get<int>() * 2, y = points[i][1].get<int>() * 2;
    const uint8_t* p = &last.rgba[(size_t(y) * last.width + x) * 4];
    EXPECT_LE(MaxChannelDifference(served["pixels"][i], Json{p[0], p[1], p[2]}), 24);
  }

  // A goes away without a word: B hears the pipe close.
  a.console.kill();
  EXPECT_EQ(b.console.event(kPip, [](const Json& d) { return d == R"({"error":"client:pip服务连接已关闭"})"; }),
            R"({"error":"client:pip服务连接已关闭"})");
  EXPECT_EQ(b.console.finish(), 0);
}

}  // namespace
