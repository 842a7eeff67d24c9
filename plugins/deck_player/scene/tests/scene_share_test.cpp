// Scene sharing inside one process with the toolkit's real registrar: the manager's producer
// against a scripted consumer, the manager's consumer against a scripted producer (both built on
// the pipe transport), and the page-share feed. Canvas 640 x 360, layout type 1.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "compositor_textures.h"
#include "scene/ipc/ipc_transport.h"
#include "scene/scene_renderer.h"
#include "scene/scene_share_wire.h"
#include "started_compositor.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;
using Json = nlohmann::json;

std::string UniquePipe(const char* what) { return std::string("share-test-") + what + "-" + std::to_string(getpid()); }

// Status texts as a caller of CreateIpcServer / CreateIpcClient receives them. The callback
// holds what it fills: the compositor keeps it after the test, and its threads may still report
// (a session closing) then.
struct Statuses {
  struct Texts {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Texts> heard = std::make_shared<Texts>();

  VideoLayoutManager::StatusCallback Callback() {
    return [heard = heard](const std::string& text) {
      std::lock_guard lock(heard->mutex);
      heard->texts.push_back(text);
      heard->cv.notify_all();
    };
  }
  // The first text (from index `from` on) that `match` accepts; empty when none came.
  std::string WaitFor(const std::function<bool(const std::string&)>& match, size_t from = 0) {
    std::unique_lock lock(heard->mutex);
    std::string found;
    heard->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (size_t i = from; i < heard->texts.size(); ++i)
        if (match(heard->texts[i])) return found = heard->texts[i], true;
      return false;
    });
    return found;
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& t) { return t == text; }) == text;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(heard->mutex);
    return heard->texts;
  }
};

// One end of a pipe with the packets it received. The session's callbacks hold what they fill:
// the session's thread may still deliver while this goes.
struct Peer {
  struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ipc::Packet> packets;
    bool closed = false;
  };
  std::shared_ptr<ipc::IpcSession> session;
  std::shared_ptr<Received> in = std::make_shared<Received>();

  void Watch(std::shared_ptr<ipc::IpcSession> s) {
    session = std::move(s);
    session->SetOnPacket([in = in](const ipc::SessionInfo&, const ipc::Packet& p) {
      std::lock_guard lock(in->mutex);
      in->packets.push_back(p);
      in->cv.notify_all();
    });
    session->SetOnClosed([in = in](const ipc::SessionInfo&, int) {
      std::lock_guard lock(in->mutex);
      in->closed = true;
      in->cv.notify_all();
    });
  }
  // The first packet from index `from` on that `match` accepts.
  std::optional<ipc::Packet> WaitFor(const std::function<bool(const ipc::Packet&)>& match, size_t from = 0) {
    std::unique_lock lock(in->mutex);
    std::optional<ipc::Packet> found;
    in->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (size_t i = from; i < in->packets.size(); ++i)
        if (match(in->packets[i])) return found = in->packets[i], true;
      return false;
    });
    return found;
  }
  std::vector<Json> Texts(uint16_t type) {
    std::lock_guard lock(in->mutex);
    std::vector<Json> out;
    for (auto& p : in->packets)
      if (p.type == type) out.push_back(Json::parse(std::string(p.payload.begin(), p.payload.end()), nullptr, false));
    return out;
  }
  size_t Count() {
    std::lock_guard lock(in->mutex);
    return in->packets.size();
  }
  void SendText(uint16_t type, const std::string& text) {
    ipc::Packet p;
    p.type = type;
    p.sessionId = session->GetInfo().sessionId;
    p.payload.assign(text.begin(), text.end());
    session->Send(p);
  }
  bool WaitClosed() {
    std::unique_lock lock(in->mutex);
    return in->cv.wait_for(lock, std::chrono::seconds(20), [&] { return in->closed; });
  }
};

bool IsFrame(const ipc::Packet& p) {
  return p.type == ipc::kBinary && p.payload.size() >= 40 && memcmp(p.payload.data(), "PFRM", 4) == 0;
}

std::string Text(const Json& j) { return j.dump(); }

// ---------------------------------------------------------------------------------------------
// The producer against scripted consumers.

TEST(SceneShare, ProducerServesPacedCpuFramesToReadyConsumersOfIdsAbove2026) {
  START_COMPOSITOR(m);
  const std::shared_ptr<RendererMap> wallMap = h::StartTextureEngine().renderers;
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 2);  // shared from the start
  const int64_t other = m->RenderRegisterScene2(0, 1, 1, 2);
  ASSERT_GT(id, 2026);
  std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  std::shared_ptr<SceneRenderer> low = m->RendererOf(other);
  // Another shared renderer under 2026: ids up to 2026 are never served.
  auto map = std::make_shared<RendererMap>();
  (*map)[id] = renderer;
  (*map)[2026] = low;
  m->SetRendererMap(map);
  // The wall's own map again afterwards: later tests of this process look renderers up there.
  struct Restore {
    VideoLayoutManager* m;
    std::shared_ptr<RendererMap> map;
    ~Restore() { m->SetRendererMap(map); }
  } restore{m, wallMap};
  auto consumerIds = [&] {
    std::lock_guard lock(renderer->mutex);
    std::vector<std::pair<uint64_t, bool>> ids;
    for (auto& [sid, s] : renderer->consumers) ids.emplace_back(sid, renderer->sharedConsumers.count(sid) > 0);
    return ids;
  };

  Statuses status;
  const std::string pipe = UniquePipe("producer");
  ASSERT_TRUE(m->CreateIpcServer(pipe, status.Callback()));
  EXPECT_TRUE(status.WaitForText("服务启动成功"));

  Peer cpu;
  cpu.Watch(ipc::CreateClient(pipe)->Connect(10000));
  ASSERT_TRUE(cpu.session);
  auto greeting = cpu.WaitFor([](const ipc::Packet& p) { return p.type == ipc::kTextUtf8; });
  ASSERT_TRUE(greeting);
  EXPECT_EQ(std::string(greeting->payload.begin(), greeting->payload.end()), R"({"type":"init"})");
  const uint64_t sid = cpu.session->GetInfo().sessionId;
  EXPECT_EQ(greeting->sessionId, sid);
  EXPECT_TRUE(status.WaitForText(Text({{"message", "已连接Client " + std::to_string(sid)}})));

  // Ready for 2026, then a text that is not JSON: each is echoed, neither registers anything.
  const std::string early = Text({{"fromSceneTextureId", 2026}, {"ready", true}, {"supportsDxgiSharedTexture", false}});
  cpu.SendText(ipc::kClientText, early);
  cpu.SendText(ipc::kClientText, "not json");
  const std::string heard = "收到Client " + std::to_string(sid) + " 消息: ";
  EXPECT_TRUE(status.WaitForText(Text({{"message", heard + early}})));
  EXPECT_TRUE(status.WaitForText(Text({{"message", heard + "not json"}})));
  EXPECT_TRUE(consumerIds().empty());
  {
    std::lock_guard lock(low->mutex);
    EXPECT_TRUE(low->consumers.empty());
  }

  // Ready for the wall without shared textures: CPU frames, numbered from 1, at most 20 a second.
  const auto readyAt = std::chrono::steady_clock::now();
  cpu.SendText(ipc::kClientText,
               Text({{"fromSceneTextureId", id}, {"ready", true}, {"supportsDxgiSharedTexture", false}}));
  std::vector<share::CpuFrame> frames;
  std::vector<ipc::Packet> packets;
  size_t from = 0;
  while (packets.size() < 5) {
    auto p = cpu.WaitFor(IsFrame, from);
    ASSERT_TRUE(p) << "frames: " << packets.size();
    from = cpu.Count();
    packets.push_back(*p);
  }
  const auto lastAt = std::chrono::steady_clock::now();
  for (auto& p : packets) {
    share::CpuFrame f;
    ASSERT_TRUE(share::ReadCpuFrame(p.payload, &f));
    ASSERT_TRUE(share::CpuFrameUsable(f, p.payload.size()));
    EXPECT_EQ(p.sessionId, sid);
    frames.push_back(f);
  }
  EXPECT_EQ(frames[0].frameNumber, 1u);
  EXPECT_EQ(frames[0].width, 640u);
  EXPECT_EQ(frames[0].height, 360u);
  EXPECT_EQ(frames[0].stride, 2560u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].frameNumber, frames[i - 1].frameNumber);
  // At most 20 a second: frame n was due at least (n - 1) x 50 ms after frame 1, which was due
  // after the ready message went out, and it was here before `lastAt`. (The frames' own times are
  // taken after their passes rendered, so their gaps vary with the load.)
  EXPECT_GE(lastAt - readyAt, (frames[4].frameNumber - 1) * std::chrono::milliseconds(50))
      << "frames come faster than 20 a second";
  // Red, green, blue, alpha: the empty placeholder's blue and the grid's grey, where the wall has them.
  const uint8_t* centre = frames[0].pixels + (90 * 640 + 160) * 4;
  EXPECT_NEAR(centre[0], 40, 6);
  EXPECT_NEAR(centre[1], 60, 6);
  EXPECT_NEAR(centre[2], 120, 6);
  EXPECT_EQ(centre[3], 255);

  // A consumer asking for shared textures is served CPU frames too (no shared texture exists
  // here), in RGBA order.
  Peer shared;
  shared.Watch(ipc::CreateClient(pipe)->Connect(10000));
  ASSERT_TRUE(shared.WaitFor([](const ipc::Packet& p) { return p.type == ipc::kTextUtf8; }));
  const uint64_t sharedSid = shared.session->GetInfo().sessionId;
  shared.SendText(ipc::kClientText,
                  Text({{"fromSceneTextureId", id}, {"ready", true}, {"supportsDxgiSharedTexture", true}}));
  auto sharedFrame = shared.WaitFor(IsFrame);
  ASSERT_TRUE(sharedFrame);
  share::CpuFrame f;
  ASSERT_TRUE(share::ReadCpuFrame(sharedFrame->payload, &f));
  const uint8_t* p = f.pixels + (90 * 640 + 160) * 4;
  EXPECT_NEAR(p[0], 40, 6);
  EXPECT_NEAR(p[2], 120, 6);
  EXPECT_TRUE(h::WaitForLog("[LiveExtensionD3D11][Producer] client ready, sid=" + std::to_string(sharedSid) +
                                " sceneTextureId=" + std::to_string(id) + " shared=true",
                            10000));
  auto sharedFlagOf = [&](uint64_t session) -> std::optional<bool> {
    for (auto& [s, flag] : consumerIds())
      if (s == session) return flag;
    return std::nullopt;
  };
  EXPECT_EQ(sharedFlagOf(sharedSid), std::optional<bool>(true));
  // A stage report that asks for CPU frames moves it to the CPU list.
  const std::string fallback = Text({{"consumerStage", "descriptorTimeoutCpuFallback"},
                                     {"frameId", 40},
                                     {"fromSceneTextureId", id},
                                     {"ready", true},
                                     {"supportsDxgiSharedTexture", false}});
  shared.SendText(ipc::kClientText, fallback);
  EXPECT_TRUE(
      status.WaitForText(Text({{"message", "收到Client " + std::to_string(sharedSid) + " 消息: " + fallback}})));
  // The echo goes out before the consumer is moved; the log line comes after.
  EXPECT_TRUE(h::WaitForLog("[LiveExtensionD3D11][Producer] client ready, sid=" + std::to_string(sharedSid) +
                                " sceneTextureId=" + std::to_string(id) + " shared=false",
                            10000));
  EXPECT_EQ(sharedFlagOf(sharedSid), std::optional<bool>(false));
  EXPECT_TRUE(h::LogContains("[LiveExtensionD3D11][Producer] consumer stage=descriptorTimeoutCpuFallback sid=" +
                             std::to_string(sharedSid) + " sceneTextureId=" + std::to_string(id) + " frame=40"));

  // A consumer that goes away is dropped, with the transport's error code (end of stream).
  cpu.session->Close();
  EXPECT_TRUE(status.WaitForText(
      Text({{"message", "[Server] 已断开连接 si=" + std::to_string(sid) + " err=" + std::to_string(ECONNRESET)}})));
  EXPECT_EQ(sharedFlagOf(sid), std::nullopt);

  // A second server on the same name ends the first one's sessions and starts again.
  ASSERT_TRUE(m->CreateIpcServer(pipe, status.Callback()));
  EXPECT_TRUE(shared.WaitClosed());
  EXPECT_TRUE(status.WaitFor([](const std::string& t) { return t == "服务启动成功"; }, 3) == "服务启动成功");
  Peer again;
  again.Watch(ipc::CreateClient(pipe)->Connect(10000));
  EXPECT_TRUE(again.WaitFor([](const ipc::Packet& p) { return p.type == ipc::kTextUtf8; }));
}

// ---------------------------------------------------------------------------------------------
// The consumer against a scripted producer.

// A PFRM payload of `width` x `height` in rows of `stride` bytes: quadrant colours, 0xEE padding;
// `count` overrides the byte count.
std::vector<uint8_t> CpuFramePayload(uint32_t width, uint32_t height, uint32_t stride, uint64_t number,
                                     int64_t count = -1) {
  std::vector<uint8_t> tight(size_t(width) * height * 4);
  const uint8_t colours[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
      uint8_t* at = &tight[(size_t(y) * width + x) * 4];
      at[0] = c[0], at[1] = c[1], at[2] = c[2], at[3] = 255;
    }
  std::vector<uint8_t> payload;
  share::BuildCpuFrame(tight.data(), width, height, number, share::WallClockMs(), &payload);
  if (stride != width * 4) {
    std::vector<uint8_t> padded(40 + size_t(stride) * height, 0xEE);
    memcpy(padded.data(), payload.data(), 40);
    for (uint32_t y = 0; y < height; ++y)
      memcpy(&padded[40 + size_t(y) * stride], &tight[size_t(y) * width * 4], size_t(width) * 4);
    for (int i = 0; i < 4; ++i) padded[16 + size_t(i)] = uint8_t(stride >> (8 * i));
    const uint32_t bytes = stride * height;
    for (int i = 0; i < 4; ++i) padded[36 + size_t(i)] = uint8_t(bytes >> (8 * i));
    payload = std::move(padded);
  }
  if (count >= 0)
    for (int i = 0; i < 4; ++i) payload[36 + size_t(i)] = uint8_t(uint64_t(count) >> (8 * i));
  return payload;
}

bool QuadrantsShown(const h::Image& image, uint32_t width, uint32_t height) {
  return image.width == width && image.height == height && h::Near(image, width / 4, height / 4, 200, 30, 30, 0) &&
         h::Near(image, width * 3 / 4, height / 4, 30, 200, 30, 0) &&
         h::Near(image, width / 4, height * 3 / 4, 30, 30, 200, 0) &&
         h::Near(image, width * 3 / 4, height * 3 / 4, 220, 220, 40, 0);
}

struct ScriptedProducer {
  std::unique_ptr<ipc::IpcServer> server;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Peer>> peers;

  explicit ScriptedProducer(const std::string& pipe) : server(ipc::CreateServer(pipe)) {
    server->SetOnSession([this](std::shared_ptr<ipc::IpcSession> s) {
      auto peer = std::make_unique<Peer>();
      peer->Watch(std::move(s));
      std::lock_guard lock(mutex);
      peers.push_back(std::move(peer));
      cv.notify_all();
    });
    server->Start();
  }
  Peer* WaitForPeer(size_t index) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return peers.size() > index; });
    return peers.size() > index ? peers[index].get() : nullptr;
  }
  // A text the consumer echoes to its status callback: once it is there, every earlier packet of
  // this session has been handled.
  static bool Sync(Peer& peer, Statuses& status, const std::string& mark) {
    peer.SendText(ipc::kTextUtf8, mark);
    return status.WaitForText(mark);
  }
  static void SendBinary(Peer& peer, const std::vector<uint8_t>& payload) {
    peer.session->SendBinary(payload, peer.session->GetInfo().sessionId);
  }
};

int64_t TextureOf(const std::string& okText) {
  const Json doc = Json::parse(okText, nullptr, false);
  return doc.is_object() ? doc.value("texture_id", int64_t{-1}) : -1;
}
auto IsOk = [](const std::string& t) { return t.find("VideoTextureOK") != std::string::npos; };

// A PFRM header claiming `width` x `height` at `stride` with byte count `count`, followed by
// `bytes` bytes.
std::vector<uint8_t> ClaimedFrame(uint32_t width, uint32_t height, uint32_t stride, uint32_t count, size_t bytes) {
  std::vector<uint8_t> p(40 + bytes, 0x55);
  memcpy(p.data(), "PFRM", 4);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) p[at + size_t(k)] = uint8_t(v >> (8 * k));
  };
  put(4, 1, 2);
  put(6, 1, 2);
  put(8, width, 4);
  put(12, height, 4);
  put(16, stride, 4);
  put(20, 1, 8);
  put(36, count, 4);
  return p;
}

TEST(SceneShare, ConsumerShowsScriptedFramesAndRefusesMalformedOnes) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const std::string pipe = UniquePipe("consumer");
  ScriptedProducer producer(pipe);
  const std::string connect = Text({{"pipName", pipe}, {"fromSceneTextureId", 3001}});

  Statuses first;
  ASSERT_TRUE(m->CreateIpcClient(connect, first.Callback()));
  Peer* peer = producer.WaitForPeer(0);
  ASSERT_TRUE(peer);
  // The greeting is answered with one ready message; any later text with another.
  peer->SendText(ipc::kTextUtf8, R"({"type":"init"})");
  EXPECT_TRUE(first.WaitForText(R"({"type":"init"})"));
  ASSERT_TRUE(ScriptedProducer::Sync(*peer, first, "sync-0"));
  const Json ready = {{"fromSceneTextureId", 3001}, {"ready", true}, {"supportsDxgiSharedTexture", true}};
  ASSERT_TRUE(peer->WaitFor([](const ipc::Packet& p) { return p.type == ipc::kClientText; }, 1));
  EXPECT_EQ(peer->Texts(ipc::kClientText), (std::vector<Json>{ready, ready}));

  // Malformed frames make no texture.
  ScriptedProducer::SendBinary(*peer, ClaimedFrame(1920, 1080, 7680, 4, 4));
  ScriptedProducer::SendBinary(*peer, ClaimedFrame(64, 36, 252, 252 * 36, 252 * 36));      // stride below 64 x 4
  ScriptedProducer::SendBinary(*peer, ClaimedFrame(64, 36, 256, 256 * 36, 256 * 36 - 1));  // count mismatch
  ASSERT_TRUE(ScriptedProducer::Sync(*peer, first, "sync-1"));
  EXPECT_EQ(m->ConsumerTextureId(), -1);
  for (const auto& t : first.All()) EXPECT_FALSE(IsOk(t)) << "a texture for a malformed frame";

  // A padded frame: the texture shows its rows without the padding, as a pixel copy.
  ScriptedProducer::SendBinary(*peer, CpuFramePayload(64, 36, 64 * 4 + 32, 1));
  const std::string ok = first.WaitFor(IsOk);
  const int64_t texture = TextureOf(ok);
  EXPECT_EQ(ok, Text({{"message", "VideoTextureOK"}, {"texture_id", texture}, {"transport", "pixel-copy"}}));
  EXPECT_EQ(m->ConsumerTextureId(), texture);
  const h::Image shown = h::WaitForTextureFrame(
      texture, [](const h::Image& i) { return QuadrantsShown(i, 64, 36); }, 20000);
  EXPECT_TRUE(QuadrantsShown(shown, 64, 36));
  auto cpuReport = peer->WaitFor([](const ipc::Packet& p) {
    return p.type == ipc::kClientText &&
           std::string(p.payload.begin(), p.payload.end()).find("cpuFrameReceived") != std::string::npos;
  });
  ASSERT_TRUE(cpuReport);
  EXPECT_EQ(std::string(cpuReport->payload.begin(), cpuReport->payload.end()),
            Text({{"consumerStage", "cpuFrameReceived"}, {"frameId", 1}, {"fromSceneTextureId", 3001}}));

  // A frame of another size replaces the texture.
  const size_t before = first.All().size();
  ScriptedProducer::SendBinary(*peer, CpuFramePayload(32, 18, 128, 2));
  const std::string changed =
      first.WaitFor([](const std::string& t) { return t.find("VideoTextureChanged") != std::string::npos; }, before);
  EXPECT_EQ(changed, Text({{"message", "VideoTextureChanged"}, {"texture_id", texture}}));
  const int64_t resized = TextureOf(first.WaitFor(IsOk, before));
  EXPECT_GE(resized, 0);
  EXPECT_NE(resized, texture);
  EXPECT_TRUE(QuadrantsShown(h::WaitForTextureFrame(
                                 resized, [](const h::Image& i) { return QuadrantsShown(i, 32, 18); }, 20000),
                             32, 18));
  std::vector<std::string> order;
  for (const auto& t : first.All())
    if (t.find("VideoTexture") != std::string::npos) order.push_back(Json::parse(t)["message"]);
  EXPECT_EQ(order, (std::vector<std::string>{"VideoTextureOK", "VideoTextureChanged", "VideoTextureOK"}));

  // Descriptors: handle 0 and a 41-byte one are refused; a valid one cannot become a GPU texture
  // here, so the consumer asks for CPU frames.
  share::Descriptor d;
  d.width = 64;
  d.height = 36;
  d.handle = 0;
  d.frameNumber = 30;
  ScriptedProducer::SendBinary(*peer, share::BuildDescriptor(d));
  auto longer = share::BuildDescriptor(d);
  longer.push_back(0);
  ScriptedProducer::SendBinary(*peer, longer);
  ASSERT_TRUE(ScriptedProducer::Sync(*peer, first, "sync-2"));
  EXPECT_TRUE(h::LogContains(
      "[LiveExtensionD3D11][Consumer] invalid shared frame, sid=" + std::to_string(peer->session->GetInfo().sessionId) +
      " handle=0x00000000 size=64x36 body=40"));
  EXPECT_EQ(m->ConsumerTextureId(), resized);
  d.handle = 0x1234;
  ScriptedProducer::SendBinary(*peer, share::BuildDescriptor(d));
  ASSERT_TRUE(peer->WaitFor([](const ipc::Packet& p) {
    return std::string(p.payload.begin(), p.payload.end()).find("registrationFailedCpuFallback") != std::string::npos;
  }));
  std::vector<Json> stages;  // (the ready answers to the syncs may come in between)
  for (const Json& report : peer->Texts(ipc::kClientText))
    if (report.contains("consumerStage") && report["consumerStage"] != "cpuFrameReceived") stages.push_back(report);
  EXPECT_EQ(stages,
            (std::vector<Json>{{{"consumerStage", "frameReceived"}, {"frameId", 30}, {"fromSceneTextureId", 3001}},
                               {{"consumerStage", "stableHandleConfirmed"},
                                {"frameId", 30},
                                {"fromSceneTextureId", 3001},
                                {"uiTextureId", resized}},
                               {{"consumerStage", "registrationFailedCpuFallback"},
                                {"frameId", 30},
                                {"fromSceneTextureId", 3001},
                                {"ready", true},
                                {"supportsDxgiSharedTexture", false}}}));
  EXPECT_TRUE(
      h::WaitForLog("[LiveExtensionD3D11][Consumer] GPU texture registration failed, downgrade requested", 10000));
  EXPECT_EQ(m->ConsumerTextureId(), -1);  // the pixel texture was given up for the descriptor
  const size_t mark = first.All().size();
  ScriptedProducer::SendBinary(*peer, CpuFramePayload(32, 18, 128, 31));
  const int64_t back = TextureOf(first.WaitFor(IsOk, mark));
  EXPECT_GE(back, 0);

  // A second connection gives up the texture (told to the first caller) and ignores the old session.
  Statuses second;
  ASSERT_TRUE(m->CreateIpcClient(connect, second.Callback()));
  EXPECT_TRUE(first.WaitForText(Text({{"message", "VideoTextureChanged"}, {"texture_id", back}})));
  EXPECT_EQ(m->ConsumerTextureId(), -1);
  EXPECT_TRUE(peer->WaitClosed());
  Peer* peer2 = producer.WaitForPeer(1);
  ASSERT_TRUE(peer2);
  ScriptedProducer::SendBinary(*peer2, CpuFramePayload(64, 36, 256, 1));
  EXPECT_FALSE(second.WaitFor(IsOk).empty());

  // Bad arguments: false, reported to the caller before (the new callback is not installed);
  // the connection is torn down all the same.
  Statuses third;
  EXPECT_FALSE(m->CreateIpcClient(R"({"fromSceneTextureId":3001})", third.Callback()));
  EXPECT_TRUE(second.WaitForText(R"({"error":"创建pip客户端失败,参数解析错误"})"));
  EXPECT_TRUE(peer2->WaitClosed());
  EXPECT_FALSE(m->CreateIpcClient(R"({"pipName":5,"fromSceneTextureId":3001})", third.Callback()));
  EXPECT_FALSE(m->CreateIpcClient(Text({{"pipName", pipe}, {"fromSceneTextureId", -1}}), third.Callback()));
  EXPECT_TRUE(third.All().empty());
  // Nobody serving the name: false at once, with the connect error.
  Statuses fourth;
  EXPECT_FALSE(
      m->CreateIpcClient(Text({{"pipName", UniquePipe("nobody")}, {"fromSceneTextureId", 3001}}), fourth.Callback()));
  EXPECT_EQ(fourth.All(), (std::vector<std::string>{R"({"error":"连接pip服务失败"})"}));

  // The producer goes: the consumer hears the pipe close.
  Statuses fifth;
  ASSERT_TRUE(m->CreateIpcClient(connect, fifth.Callback()));
  ASSERT_TRUE(producer.WaitForPeer(2));
  producer.server->Stop();
  EXPECT_TRUE(fifth.WaitForText(R"({"error":"client:pip服务连接已关闭"})"));
}

// ---------------------------------------------------------------------------------------------
// Page share.

TEST(SceneShare, PageShareLimitsSessionsAndTheFeed) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t first = m->RenderRegisterScene2(0, 1, 0, 0);
  const int64_t second = m->RenderRegisterScene2(0, 1, 1, 0);
  ASSERT_GT(first, 2026);
  ASSERT_GT(second, 2026);
  ASSERT_EQ(m->RenderRegisterScene2(0, 1, 1, 0), second);  // selects page 1: page 0 is not active
  std::atomic<int> packets{0};
  auto count = [&packets](const std::string&, std::vector<uint8_t>, int64_t, bool, int, int) { ++packets; };
  auto encoderOf = [&](int64_t id) {
    auto renderer = m->RendererOf(id);
    std::lock_guard lock(renderer->mutex);
    return renderer->pageShareEncoder.get();
  };

  const std::string longId(129, 's');
  const struct {
    const char* name;
    int64_t texture;
    std::string session;
    int width, height, fps, bitrate;
  } refused[] = {
      {"width 3841", second, "s1", 3841, 720, 15, 2000000},
      {"width 1", second, "s1", 1, 720, 15, 2000000},
      {"height 1", second, "s1", 1280, 1, 15, 2000000},
      {"height 2161", second, "s1", 1280, 2161, 15, 2000000},
      {"fps 0", second, "s1", 1280, 720, 0, 2000000},
      {"fps 31", second, "s1", 1280, 720, 31, 2000000},
      {"bitrate 127999", second, "s1", 1280, 720, 15, 127999},
      {"bitrate 20000001", second, "s1", 1280, 720, 15, 20000001},
      {"129-byte session", second, longId, 1280, 720, 15, 2000000},
      {"empty session", second, "", 1280, 720, 15, 2000000},
      {"negative texture", -1, "s1", 1280, 720, 15, 2000000},
      {"no renderer", 99999, "s1", 1280, 720, 15, 2000000},
      {"inactive renderer", first, "s1", 1280, 720, 15, 2000000},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(m->StartPageShareH264(c.texture, c.session, c.width, c.height, c.fps, c.bitrate, count)) << c.name;
    EXPECT_EQ(encoderOf(second), nullptr) << c.name;
  }
  EXPECT_FALSE(m->StartPageShareH264(second, "s1", 1280, 720, 15, 2000000, nullptr));

  ASSERT_TRUE(m->StartPageShareH264(second, "s1", 1280, 720, 15, 2000000, count));
  PageShareH264Encoder* encoder = encoderOf(second);
  ASSERT_NE(encoder, nullptr);
  EXPECT_TRUE(m->StartPageShareH264(second, "s1", 640, 360, 10, 1000000, count));  // same session: kept
  EXPECT_EQ(encoderOf(second), encoder);
  EXPECT_TRUE(h::PumpUntil([&] { return packets > 0; }, 20000)) << "the renderer feeds the encoder";
  EXPECT_FALSE(m->StopPageShareH264(second, "other"));
  EXPECT_EQ(encoderOf(second), encoder);

  // Another session replaces it; its raw frames are the share's size in I420.
  std::mutex mutex;
  std::vector<std::pair<int, int>> sizes;
  std::vector<size_t> lengths;
  ASSERT_TRUE(m->StartPageShareFrames(
      second, "w1", 640, 480, 10, [&](const std::string& session, std::vector<uint8_t> i420, int64_t, int w, int h) {
        EXPECT_EQ(session, "w1");
        std::lock_guard lock(mutex);
        sizes.emplace_back(w, h);
        lengths.push_back(i420.size());
      }));
  EXPECT_NE(encoderOf(second), nullptr);
  EXPECT_EQ(encoderOf(second)->sessionId(), "w1");
  EXPECT_TRUE(h::PumpUntil(
      [&] {
        std::lock_guard lock(mutex);
        return !sizes.empty();
      },
      20000));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sizes[0], std::make_pair(640, 480));
    EXPECT_EQ(lengths[0], 640u * 480 * 3 / 2);
  }
  EXPECT_FALSE(m->StopPageShareH264(second, "s1"));
  EXPECT_FALSE(m->StopPageShareH264(second, ""));
  EXPECT_TRUE(m->StopPageShareH264(second, "w1"));
  EXPECT_EQ(encoderOf(second), nullptr);
  EXPECT_FALSE(m->StopPageShareH264(second, "w1"));

  ASSERT_TRUE(m->StartPageShareH264(second, "s2", 1280, 720, 15, 2000000, count));
  m->StopAllPageShares();
  EXPECT_EQ(encoderOf(second), nullptr);
}

}  // namespace
}  // namespace deck_player
