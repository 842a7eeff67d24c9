/*
 * Plays the camera's side of one connection. Command bytes are cut into requests, each is logged
 * and, unless silenced or unknown, answered on channel 0; a request with a valid login can also
 * start or stop media, erase the card or restart the camera. Media comes from the MediaStreamer if
 * the configuration asks for real media, otherwise from one plain thread per channel, and the
 * presence of streamer_ decides which way the methods go. Talk bytes take a separate path: they
 * are cut into records, added to the WAV file and logged.
 */
#include "camera_service.h"
#include "camera_audio.h"
#include "request_digest.h"

#include <chrono>
#include <cstdlib>

CameraService::CameraService(int connectionId, const CameraAccount &account, const MediaSource &media, SimLog &log,
                             ChannelOut &out, ReplyFraming framing, nlohmann::json logExtra)
    : id_(connectionId),
      account_(account),
      media_(media),
      log_(log),
      out_(out),
      framing_(framing),
      extra_(std::move(logExtra)) {
  if (media_.config.real) {
    std::string device = extra_.contains("device") ? extra_["device"].get<std::string>() : account_.deviceId;
    // Over the direct socket every stream shares channel 1.
    uint8_t audioChannel = framing_ == ReplyFraming::Direct22 ? 1 : 2;
    // Infrared is forced by ircut 2, or on a full-colour camera by night vision mode 0; the
    // simulated street is in daylight, so the automatic modes keep the colours.
    bool fullColour = false;
    for (const auto &[key, value] : account_.statusOverrides)
      if (key == "support_full_color_night_vision_mode") fullColour = value == "1";
    // Reads the camera's state when called, so a later change of a setting is seen; fullColour is
    // fixed at construction. Only the two low bits of flip count: "7" gives 3.
    auto settings = [state = account_.state, fullColour] {
      PictureSettings s;
      s.flip = std::atoi(state->get("flip").c_str()) & 3;
      s.grey = fullColour ? state->get("night_vision_mode") == "0" : state->get("ircut") == "2";
      s.clock = state->get("OSDEnable") != "0";
      return s;
    };
    streamer_ = std::make_unique<MediaStreamer>(
        media_.config, out_, [this](nlohmann::json e) { write(std::move(e)); },
        [this](nlohmann::json e) { write(std::move(e), true); }, device, audioChannel, settings);
  }
}

CameraService::~CameraService() {
  // The streamer goes first because its log callbacks use this object. Each thread must then be
  // joined, even one that has already ended, as destroying a joinable std::thread terminates the
  // process.
  streamer_.reset();
  for (auto &push : pushes_) {
    push.run = false;
    if (push.thread.joinable()) push.thread.join();
  }
}

void CameraService::write(nlohmann::json entry, bool soon) {
  entry["conn"] = id_;
  // Extra fields are applied last and replace entries of the same name, "conn" included.
  for (auto &[key, value] : extra_.items()) entry[key] = value;
  if (soon)
    log_.writeSoon(std::move(entry));
  else
    log_.write(std::move(entry));
}

void CameraService::stopPushes() {
  if (streamer_) {
    streamer_->stopVideo();
    streamer_->stopAudio();
    streamer_->stopReplay();
  }
  // All threads are told to stop before the first is joined, so their last sleeps overlap and do
  // not add up.
  for (int channel = 0; channel < kChannels; ++channel) stopPush(channel);
  for (auto &push : pushes_)
    if (push.thread.joinable()) push.thread.join();
}

void CameraService::startPush(int channel, const CgiRequest &request) {
  if (streamer_) {
    if (channel == 1) {
      auto sub = request.params.find("substream");
      // Without a substream parameter the video starts with 4.
      streamer_->startVideo(sub == request.params.end() ? 4 : std::atoi(sub->second.c_str()));
    } else {
      // The station asks for the ADPCM variant this way.
      auto adpcm = request.params.find("adpcm_ver");
      streamer_->startAudio(adpcm != request.params.end() && adpcm->second == "1" ? 6 : 0);
    }
    write({{"event", "push_start"}, {"channel", channel}});
    return;
  }
  Push &push = pushes_[channel];
  // A push that is already running is left alone, and no second push_start is logged.
  if (push.run.exchange(true)) return;
  if (push.thread.joinable()) push.thread.join();
  push.thread = std::thread([this, channel, &push] {
    uint32_t counter = 0;
    size_t fileAt = 0;
    while (push.run) {
      std::string frame;
      if (!media_.file.empty()) {
        size_t n = std::min(media_.frameBytes, media_.file.size() - fileAt);
        frame.assign(reinterpret_cast<const char *>(media_.file.data()) + fileAt, n);
        // The last piece may be short, and then the file starts over: 1000 bytes in frames of 400
        // go out as 400, 400, 200 and again from 0.
        fileAt = (fileAt + n) % media_.file.size();
      } else {
        // The first four bytes hold the counter, low byte first, so a frame is never shorter than
        // that. The rest follows from the counter too: in frame 1, byte 4 is 5.
        frame.resize(std::max<size_t>(media_.frameBytes, 4));
        for (int b = 0; b < 4; ++b) frame[b] = char((counter >> (8 * b)) & 0xFF);
        for (size_t i = 4; i < frame.size(); ++i) frame[i] = char((counter + i) & 0xFF);
      }
      if (!out_.send(uint8_t(channel), frame)) break;
      ++counter;
      std::this_thread::sleep_for(std::chrono::milliseconds(media_.frameIntervalMs));
    }
    // A failed send also ends the loop; clearing the flag lets a later startPush begin again.
    push.run = false;
  });
  write({{"event", "push_start"}, {"channel", channel}});
}

void CameraService::stopPush(int channel) {
  if (streamer_) {
    channel == 1 ? streamer_->stopVideo() : streamer_->stopAudio();
    write({{"event", "push_stop"}, {"channel", channel}});
    return;
  }
  // Only lowers the flag and does not wait for the thread. The event is logged just when a push
  // was running, so a repeated stop stays quiet.
  if (pushes_[channel].run.exchange(false)) write({{"event", "push_stop"}, {"channel", channel}});
}

void CameraService::onRequest(uint16_t magic, uint16_t command, uint16_t length, uint16_t reserved,
                              const std::string &text) {
  CgiRequest request = parseCgi(text);
  // The text carries passwords: the log keeps a masked copy and the digest of the exact bytes.
  nlohmann::json entry = {{"event", "request"},
                          {"magic", magic},
                          {"command", command},
                          {"length", length},
                          {"reserved", reserved},
                          {"cgi", request.cgi},
                          {"text", maskCredentials(text)},
                          {"sha256", requestSha256Hex(text)}};
  // A silenced CGI is logged with the result of its login check, but gets no reply and has no
  // effect.
  if (account_.silentCgis.count(request.cgi)) {
    entry["login"] = loginName(checkLogin(request, account_));
    entry["known"] = false;
    entry["silent"] = true;
    write(std::move(entry));
    return;
  }
  CgiReply reply = answerCgi(request, account_);
  entry["login"] = loginName(reply.login);
  entry["known"] = reply.known;
  write(std::move(entry));
  // An unknown CGI ends here too: logged, but not answered.
  if (!reply.known) return;
  if (reply.login == LoginResult::Ok) {
    // "16" stops a stream; any other value, or none, starts it.
    std::string streamId = request.params.count("streamid") ? request.params.at("streamid") : "";
    if (request.cgi == "livestream.cgi")
      streamId == "16" ? stopPush(1) : startPush(1, request);
    else if (request.cgi == "audiostream.cgi")
      streamId == "16" ? stopPush(2) : startPush(2, request);
    else if (request.cgi == "camera_control.cgi" && streamer_ && request.params.count("param") &&
             request.params.at("param") == "16" && request.params.count("value"))
      streamer_->changeSize(std::atoi(request.params.at("value").c_str()));
  }
  uint32_t size = uint32_t(reply.text.size());
  std::string out;
  if (framing_ == ReplyFraming::Direct22) {
    // 22-byte header: the command in bytes 0 and 1, the text size in bytes 2 to 5, low byte first,
    // and zeros after that.
    out.assign(22, '\0');
    out[0] = char(reply.command & 0xFF);
    out[1] = char(reply.command >> 8);
    for (int b = 0; b < 4; ++b) out[2 + b] = char((size >> (8 * b)) & 0xFF);
  } else {
    // The 8-byte header has 16 bits for the length, so longer text is cut to 65535 bytes. A length
    // of 300 is sent as 2C 01.
    size = std::min<uint32_t>(size, 0xFFFF);
    out = {char(0x01),
           char(0x0A),
           char(reply.command & 0xFF),
           char(reply.command >> 8),
           char(size & 0xFF),
           char(size >> 8),
           0,
           0};
  }
  out.append(reply.text, 0, size);
  out_.send(0, out);
  write({{"event", "reply"}, {"command", reply.command}, {"length", size}});
  // A failed login still gets its reply but goes no further. Erase and reboot come after the send
  // because restart() drops the link that carries the reply.
  if (reply.login != LoginResult::Ok) return;
  if (request.cgi == "set_formatsd.cgi") {
    // The camera empties its card, then restarts as it does after an erase.
    account_.state->eraseCard();
    write({{"event", "card_erased"}});
    if (account_.cardErased) account_.cardErased(account_.deviceId);
    restart();
  } else if (request.cgi == "reboot.cgi") {
    restart();
  }
}

void CameraService::restart() {
  write({{"event", "reboot"}});
  account_.state->reboot(uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  out_.dropLink();
}

// Bytes arrive in pieces of any size, so they are collected until a whole request is there; one
// call may handle several requests or none. Returns false on a wrong magic number, with no search
// for a later header.
bool CameraService::onCommandBytes(const uint8_t *data, size_t size) {
  commandStream_.append(reinterpret_cast<const char *>(data), size);
  while (commandStream_.size() >= 8) {
    auto u16 = [&](size_t at) {
      return uint16_t(uint8_t(commandStream_[at]) | (uint8_t(commandStream_[at + 1]) << 8));
    };
    uint16_t magic = u16(0), command = u16(2), length = u16(4), reserved = u16(6);
    if (magic != 0x0A01) {
      write({{"event", "bad_command_header"}, {"magic", magic}});
      return false;
    }
    // With a length of 20 this waits for 28 bytes; what has arrived stays buffered for the next
    // call.
    if (commandStream_.size() < 8u + length) return true;
    std::string text = commandStream_.substr(8, length);
    commandStream_.erase(0, 8u + length);
    onRequest(magic, command, length, reserved, text);
  }
  return true;
}

void CameraService::onData(int channel, size_t bytes) {
  write({{"event", "data"}, {"channel", channel}, {"bytes", bytes}});
}

void CameraService::onTalkBytes(const uint8_t *data, size_t size) {
  talkStream_.append(reinterpret_cast<const char *>(data), size);
  static const std::string start("\x55\xAA\x15\xA8", 4);
  for (;;) {
    size_t at = talkStream_.find(start);
    if (at == std::string::npos) {
      // The last three bytes are kept because a start mark may be split between two calls.
      talkStream_.erase(0, talkStream_.size() > 3 ? talkStream_.size() - 3 : 0);
      return;
    }
    talkStream_.erase(0, at);
    if (talkStream_.size() < 32) return;
    auto u8 = [&](size_t i) { return uint8_t(talkStream_[i]); };
    uint32_t len = u8(16) | u8(17) << 8 | u8(18) << 16 | uint32_t(u8(19)) << 24;
    // A length above 1 MiB is taken as a chance match of the mark: one byte is dropped and the
    // search goes on behind it.
    if (len > (1u << 20)) {
      talkStream_.erase(0, 1);
      continue;
    }
    if (talkStream_.size() < 32u + len) return;
    // Into the WAV first: a reader that waits for the event finds the record's sound there.
    talkWavAdd(reinterpret_cast<const uint8_t *>(talkStream_.data()), 32u + len);
    write({{"event", "talk"}, {"type", u8(4)}, {"streamid", u8(5)}, {"codec", u8(27)}, {"bytes", len}});
    // Erased last, since the WAV call and the event above still read the record from this buffer.
    talkStream_.erase(0, 32u + len);
  }
}
