/*
 * Paces coded picture and sound loops onto a connection as framed records, and lets command lines
 * disturb them by device id. Pictures are sent either from the shared picture clock's tick, which
 * must not wait, or from the stream's own thread, which may. The picture state has no lock, since
 * only one of the two has it at a time: the tick gives it up through `handed_`, the thread through
 * the clock's `at`. Sound runs on its own thread. Both kinds of record pass a per-channel mutex,
 * which keeps records whole and is where pending commands take effect.
 */
#include "media_stream.h"

#include "camera_audio.h"
#include "camera_service.h"
#include "picture_clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian, as are all numbers in the header: 400 (0x0190) is stored as 90 01. The string
// must already reach past `at + 1`.
void put16(std::string &s, size_t at, uint16_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8);
}

void put32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Guards the set and is held while a command is delivered, so a streamer cannot finish
// unregistering, and so cannot be destroyed, in the middle of one.
std::mutex g_registryMutex;
std::set<MediaStreamer *> g_streamers;

}  // namespace

PictureStyle pictureStyle(const MediaConfig &config, const std::string &deviceId, int child) {
  PictureStyle style;
  style.coloured = true;
  // Colour 0 is the camera's own and child n takes colour n + 1, so child 0 differs from the
  // recorder itself. A stitched picture's lower half shares colour 1 with child 0.
  style.colour = camera_sim::deviceColour(deviceId, child >= 0 ? 1 + child : 0);
  style.stitched = config.stitched && child < 0;
  style.lower = camera_sim::deviceColour(deviceId, 1);
  style.still = config.still;
  style.natural = config.natural;
  // The clock is shown only under the opposite condition (see lookUpLoops), so number blocks and
  // the time never share a picture.
  style.numbered = !config.natural || config.stamp;
  return style;
}

std::string colourWords(const MediaConfig &config, const std::string &deviceId) {
  std::string words = "color=" + camera_sim::colourName(camera_sim::deviceColour(deviceId));
  if (config.stitched) words += " lower=" + camera_sim::colourName(camera_sim::deviceColour(deviceId, 1));
  for (int child : config.recorderChildren)
    words +=
        " child" + std::to_string(child) + "=" + camera_sim::colourName(camera_sim::deviceColour(deviceId, 1 + child));
  return words;
}

// Bytes not written here stay zero. With `timeFlagNone` that includes the time in bytes 6 to 11
// and the flag in byte 22. Callers overwrite some places afterwards: bytes 20 and 26 for a
// recorder's child, 28 to 31 for ADPCM sound.
std::string recordHeader(uint8_t type, uint32_t frameNo, uint32_t len, uint8_t resolution, uint16_t frameRate,
                         bool timeFlagNone) {
  std::string h(32, '\0');
  put32(h, 0, 0xA815AA55u);
  h[4] = char(type);
  if (!timeFlagNone) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // The time is split in two: 1700000000123 ms gives 123 here and 1700000000 seconds in bytes 8
    // to 11.
    put16(h, 6, uint16_t(ms % 1000));
    put32(h, 8, uint32_t(ms / 1000));
    h[22] = char(0xFF);
  }
  put32(h, 12, frameNo);
  put32(h, 16, len);
  h[21] = char(resolution);
  put16(h, 28, frameRate);
  return h;
}

MediaStreamer::MediaStreamer(const MediaConfig &config, ChannelOut &out, Log log, Log pictureLog, std::string deviceId,
                             uint8_t audioChannel, Settings settings)
    : config_(config),
      out_(out),
      log_(std::move(log)),
      pictureLog_(std::move(pictureLog)),
      deviceId_(std::move(deviceId)),
      audioChannel_(audioChannel),
      settings_(std::move(settings)) {
  // Done in the body, when every member is built, because the command thread may call in as soon
  // as the lock is released.
  registerStreamer(this);
  // From here on the commands on standard input reach this connection.
  log_({{"event", "streamer"}, {"device", deviceId_}});
}

MediaStreamer::~MediaStreamer() {
  // Comes first: it waits for a command being delivered and keeps later ones from finding this
  // object. Only then are the threads joined, which must happen before their std::thread members
  // are destroyed.
  unregisterStreamer(this);
  log_({{"event", "streamer_gone"}, {"device", deviceId_}});
  stopVideo();
  stop(audio_);
  stop(replay_);
}

// The flag changes under the mutex so that a waiter cannot test it, miss the notification and then
// sleep on. Calling this for a stream that never ran, or twice, does no harm: there is no thread
// left to join.
void MediaStreamer::stop(Stream &stream) {
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    stream.run = false;
  }
  stream.wake.notify_all();
  // A thread that stops its own stream must not join itself; it just returns and ends its loop.
  if (stream.thread.joinable() && stream.thread.get_id() != std::this_thread::get_id()) stream.thread.join();
}

// True when the time came, false as soon as the stream is stopped. A time already past returns
// without sleeping.
bool MediaStreamer::waitUntil(Stream &stream, Clock::time_point when) {
  std::unique_lock<std::mutex> lock(stream.mutex);
  stream.wake.wait_until(lock, when, [&] { return !stream.run; });
  return stream.run;
}

void MediaStreamer::startVideo(int substream) {
  if (video_.run) return;
  // A stream that ended by itself leaves a finished but unjoined thread, and assigning over a
  // joinable std::thread would terminate the process. This also takes the old entry off the clock.
  stopVideo();
  {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    // A stitched picture has a fixed size, a forced size comes next, and only then does the
    // requested substream count.
    size_ = config_.stitched ? VideoSize{1280, 1440} : config_.forceSize ? config_.size : substreamSize(substream);
    sizeChanged_ = false;
  }
  video_.run = true;
  handed_ = false;
  // Must precede the thread's start, since the thread reads `clockId_` to decide how it is paced.
  if (out_.offers()) clockId_ = PictureClock::shared().add([this](Clock::time_point now) { videoTick(now); });
  video_.thread = std::thread(&MediaStreamer::videoThread, this);
}

void MediaStreamer::startAudio(int audioType) {
  if (audio_.run) return;
  stop(audio_);
  streamAudioType_ = audioType > 0 ? audioType : config_.audioType;
  audio_.run = true;
  audio_.thread = std::thread(&MediaStreamer::audioLoop, this);
}

void MediaStreamer::stopVideo() {
  {
    std::lock_guard<std::mutex> lock(video_.mutex);
    // Cleared before the clock entry is removed, so that a tick still under way finds the stream
    // ended and the thread does not go on to another picture.
    video_.run = false;
  }
  if (clockId_) PictureClock::shared().remove(clockId_);  // no tick runs after this
  stop(video_);
  // Reset only after the join, because the thread uses the id up to its end.
  clockId_ = 0;
}
void MediaStreamer::stopAudio() { stop(audio_); }

void MediaStreamer::changeSize(int substream) {
  if (config_.forceSize || config_.stitched) return;
  std::lock_guard<std::mutex> lock(sizeMutex_);
  VideoSize next = substreamSize(substream);
  // Asking for the current size leaves the stream alone; a real change restarts it at a key frame,
  // in sendPicture.
  if (next.width == size_.width && next.height == size_.height) return;
  size_ = next;
  sizeChanged_ = true;
}

void MediaStreamer::inject(int channel, std::string bytes) {
  if (channel < 0 || channel > 3) return;
  std::lock_guard<std::mutex> lock(commandMutex_);
  injects_[channel].push_back(std::move(bytes));
}

void MediaStreamer::hold(int channel, int ms) {
  if (channel < 0 || channel > 3) return;
  std::lock_guard<std::mutex> lock(commandMutex_);
  // A later hold replaces one not yet carried out, whereas injected bytes queue up in order.
  holdMs_[channel] = ms;
}

// May block, both on the link and for a hold. The channel mutex is kept throughout, so no other
// record can slip between injected bytes, first half and second half.
bool MediaStreamer::sendRecord(uint8_t channel, const std::string &record) {
  std::lock_guard<std::mutex> channelLock(channelMutex_[channel]);
  std::deque<std::string> injects;
  int holdMs = 0;
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    // The commands are taken out in one go and `commandMutex_` is released before anything is
    // sent, so a slow link does not hold up the command reader. What is taken applies to this
    // record only.
    injects.swap(injects_[channel]);
    std::swap(holdMs, holdMs_[channel]);
  }
  for (auto &bytes : injects) {
    if (!out_.send(channel, bytes)) return false;
    log_({{"event", "inject_sent"}, {"device", deviceId_}, {"channel", channel}, {"bytes", bytes.size()}});
  }
  if (holdMs <= 0) return out_.send(channel, record);
  // An odd length puts the extra byte in the second half: 101 bytes go out as 50 and 51.
  size_t half = record.size() / 2;
  if (!out_.send(channel, record.substr(0, half))) return false;
  log_({{"event", "hold_first"}, {"device", deviceId_}, {"channel", channel}, {"bytes", half}});
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  bool ok = out_.send(channel, record.substr(half));
  log_({{"event", "hold_second"}, {"device", deviceId_}, {"channel", channel}, {"bytes", record.size() - half}});
  return ok;
}

// On Wait nothing was sent and no command was consumed, so the caller can pass the same record to
// sendRecord later. The channel mutex is only tried, as its holder may be sleeping through a hold.
MediaStreamer::Step MediaStreamer::offerRecord(uint8_t channel, const std::string &record) {
  std::unique_lock<std::mutex> channelLock(channelMutex_[channel], std::try_to_lock);
  if (!channelLock.owns_lock()) return Step::Wait;
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    if (!injects_[channel].empty() || holdMs_[channel] > 0) return Step::Wait;  // sendRecord's to carry out
  }
  switch (out_.offer(channel, record)) {
    case ChannelOut::Offer::Sent:
      return Step::Sent;
    case ChannelOut::Offer::Full:
      return Step::Wait;
    case ChannelOut::Offer::Gone:
      break;
  }
  return Step::Gone;
}

void MediaStreamer::lookUpLoops() {
  // The shared loops of this size and look, looked up when these change rather than per picture.
  Video &v = pic_;
  v.settings = settings_ ? settings_() : PictureSettings{};
  // Minutes since the epoch, or -1 when no time is shown. It is part of the style, so each minute
  // has a loop of its own.
  v.minute = v.settings.clock && config_.natural && !config_.stamp
                 ? std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch())
                       .count()
                 : -1;
  v.loops.clear();
  for (PictureStyle style : v.styles) {
    // The loop variable is a copy: `styles` keeps the plain looks, and `loops` stays in the same
    // order as `children`.
    style.flip = v.settings.flip;
    style.grey = v.settings.grey;
    style.clockMinute = v.minute;
    v.loops.push_back(sharedVideoLoop(config_.codec, v.size, config_.fps, style));
  }
}

void MediaStreamer::followSettings() {
  Video &v = pic_;
  // At 15 fps this lets through pictures 0, 30, 60 and so on. Changing loops elsewhere would
  // continue with a picture whose references the viewer never got.
  if (v.index % size_t(2 * config_.fps) != 0) return;  // every loop has its key frames there
  const PictureSettings now = settings_ ? settings_() : PictureSettings{};
  const bool clock = now.clock && config_.natural && !config_.stamp;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t minute = clock ? std::chrono::duration_cast<std::chrono::minutes>(since).count() : -1;
  // The next minute's loop is coded ahead, so that no stream waits for it when the minute turns.
  if (minute >= 0 && since - std::chrono::minutes(minute) >= std::chrono::seconds(45) && v.ahead <= minute) {
    // Asks once a minute: from second 45 of minute m `ahead` is m + 1, and the test above fails
    // until that minute has begun.
    v.ahead = minute + 1;
    for (PictureStyle style : v.styles) {
      style.flip = now.flip;
      style.grey = now.grey;
      style.clockMinute = minute + 1;
      sharedVideoLoop(config_.codec, v.size, config_.fps, style);
    }
  }
  if (now == v.settings && minute == v.minute) return;
  // Reads the settings again and stores them with the minute. The index stays, so the new loop
  // goes on from the same place.
  lookUpLoops();
  log_({{"event", "picture_look"},
        {"device", deviceId_},
        {"flip", v.settings.flip},
        {"grey", v.settings.grey},
        {"clock", v.minute >= 0}});
}

// Sends one picture, which is one record for each entry in `children`. When it returns Wait,
// `part` remembers how far it got: with four children and the third one stuck, the next call sends
// only the third and fourth.
MediaStreamer::Step MediaStreamer::sendPicture(bool canWait) {
  Video &v = pic_;
  // Size and look change only between pictures, so a picture that is resumed halfway still finds
  // the loops it began with.
  if (v.part == 0) {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    if (sizeChanged_) {
      sizeChanged_ = false;
      v.size = size_;
      v.index = 0;  // the new size starts with a key frame
      lookUpLoops();
    }
    followSettings();
  }
  for (; v.part < v.children.size(); ++v.part) {
    const size_t k = v.part;
    // Null means different things here: from `at` it is a failed encoder and ends the stream, from
    // `ready` only that this caller has to leave the picture to the thread.
    const AccessUnit *coded = canWait ? v.loops[k]->at(v.index) : v.loops[k]->ready(v.index);
    if (!coded) {
      if (!canWait) return Step::Wait;  // still being coded
      log_({{"event", "media_error"}, {"device", deviceId_}, {"what", "video encoder"}});
      return Step::Gone;
    }
    const AccessUnit &unit = *coded;
    uint8_t type = config_.codec == VideoCodec::H264   ? (unit.key ? 0 : 1)
                   : config_.codec == VideoCodec::H265 ? (unit.key ? 16 : 17)
                                                       : 3;
    std::string record = recordHeader(type, v.frameNo, uint32_t(unit.bytes.size()), resolutionCode(v.size),
                                      uint16_t(config_.fps), config_.timeFlagNone);
    nlohmann::json entry = {
        {"event", "video_frame"}, {"device", deviceId_}, {"channel", 1}, {"frame_no", v.frameNo}, {"key", unit.key}};
    if (v.children[k] >= 0) {
      record[20] = char(0x90);  // a child channel's record
      record[26] = char(v.children[k]);
      entry["child"] = v.children[k];
    }
    record += unit.bytes;
    const Step sent = canWait ? (sendRecord(1, record) ? Step::Sent : Step::Gone) : offerRecord(1, record);
    if (sent != Step::Sent) return sent;
    pictureLog_(std::move(entry));
  }
  v.part = 0;
  // Shared by all children's records of one picture. It keeps counting through a size change,
  // while `index` starts again.
  ++v.frameNo;
  ++v.index;
  return Step::Sent;
}

void MediaStreamer::nextPicture() {
  // Counted from the planned time and not from now, so sending delays do not add up. At 15 fps the
  // step is 66666 microseconds.
  pic_.next += std::chrono::microseconds(1000000 / config_.fps);
  const auto now = Clock::now();
  if (now - pic_.next > std::chrono::seconds(1))
    pic_.next = PictureClock::tickAtOrAfter(now, config_.fps);  // far behind (a stalled link): no burst to catch up
}

// Sends every picture due by `now`. Only the way through the end of the loop books another tick;
// after Wait or Gone the clock is left alone and the thread decides what follows.
void MediaStreamer::videoTick(Clock::time_point now) {
  if (!video_.run) return;
  while (pic_.next <= now) {
    switch (sendPicture(false)) {
      case Step::Sent:
        nextPicture();
        continue;
      case Step::Wait: {
        // The stream's thread carries on from here, so that no other stream waits for it.
        std::lock_guard<std::mutex> lock(video_.mutex);
        // From here `pic_` belongs to the thread, so the tick must return without touching it.
        handed_ = true;
        video_.wake.notify_all();
        return;
      }
      case Step::Gone: {
        std::lock_guard<std::mutex> lock(video_.mutex);
        video_.run = false;
        video_.wake.notify_all();
        return;
      }
    }
  }
  PictureClock::shared().at(clockId_, pic_.next);
}

void MediaStreamer::videoThread() {
  pthread_setname_np(pthread_self(), "sim-video");
  Video &v = pic_;
  {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    v.size = size_;
  }
  // One picture per channel: the camera's own, or one per recorder child.
  v.children = config_.recorderChildren;
  if (v.children.empty()) v.children.push_back(-1);
  v.styles.clear();
  for (int child : v.children) v.styles.push_back(pictureStyle(config_, deviceId_, child));
  lookUpLoops();
  // Waits for the first picture of each loop, so an encoder failure shows before a record is sent.
  for (const auto &loop : v.loops)
    if (!loop->at(0)) {
      log_({{"event", "media_error"}, {"device", deviceId_}, {"what", "video encoder"}});
      video_.run = false;
      return;
    }
  // At 15 fps the stream then begins at picture 15 of a group of 30, between two key frames.
  v.index = config_.startMidGop ? size_t(config_.fps) : 0;  // 1 s into the 2 s group
  // Natural cameras share one street: half of them start at the loop's second group, so that
  // the wall's cars are not all in step.
  if (config_.natural && camera_sim::colourIndex(deviceId_) % 2) v.index += size_t(2 * config_.fps);
  v.frameNo = 0;
  v.part = 0;
  // The first picture at once; on the clock, the later ones on its ticks.
  const auto period = std::chrono::microseconds(1000000 / config_.fps);
  // Picks a tick at most half a period from now, so the second picture follows the first by half
  // to one and a half periods: about 33 to 100 ms at 15 fps.
  v.next = clockId_ ? PictureClock::tickAtOrAfter(Clock::now() - period / 2, config_.fps) : Clock::now();
  while (video_.run) {
    // Also finishes a picture the tick left half sent, going on from `pic_.part`.
    if (sendPicture(true) != Step::Sent) break;
    nextPicture();
    if (!clockId_) {
      if (!waitUntil(video_, v.next)) break;
      continue;
    }
    // Back to the clock until it hands over again.
    std::unique_lock<std::mutex> lock(video_.mutex);
    // Cleared before `at`, since a tick may hand over as soon as it is booked; clearing later
    // could wipe that out and leave the thread asleep. The mutex is let go around `at` because
    // videoTick takes it too.
    handed_ = false;
    lock.unlock();
    PictureClock::shared().at(clockId_, v.next);
    lock.lock();
    video_.wake.wait(lock, [&] { return handed_ || !video_.run; });
  }
  video_.run = false;
}

void MediaStreamer::setAudioType(int type) { switchAudioType_ = type; }

void MediaStreamer::audioLoop() {
  pthread_setname_np(pthread_self(), "sim-audio");
  int type = streamAudioType_;
  // A type commanded before the stream started wins over the one startAudio chose.
  const int switched = switchAudioType_.exchange(0);
  if (switched > 0) type = streamAudioType_ = switched;
  const std::vector<std::string> *loopOf = &::audioLoop(type);
  const std::vector<uint32_t> *statesOf = &audioLoopStates(type);
  if (loopOf->empty()) {
    log_({{"event", "media_error"}, {"device", deviceId_}, {"what", "audio encoder"}});
    return;
  }
  uint32_t frameNo = 0;
  auto next = Clock::now();
  while (audio_.run) {
    const int wanted = switchAudioType_.exchange(0);
    // The exchange has already taken the request, so a type without a loop is dropped and the
    // current sound goes on.
    if (wanted > 0 && wanted != type && !::audioLoop(wanted).empty()) {
      type = streamAudioType_ = wanted;
      loopOf = &::audioLoop(type);
      statesOf = &audioLoopStates(type);
      log_({{"event", "audio_type"}, {"device", deviceId_}, {"type", type}, {"frame_no", frameNo}});
    }
    const std::vector<std::string> &loop = *loopOf;
    const std::vector<uint32_t> &states = *statesOf;
    // One frame a record, or (joinable types) as many frames as make the record's length.
    const int frameMs = audioFrameMs(type);
    const bool joinable = type != 9 && type != 13;  // a raw AAC unit holds one frame
    // Takes the whole frames that fit, but at least one: 100 ms asked with 40 ms frames gives 2.
    const int frames = config_.voiceRecordMs > 0 && joinable ? std::max(1, config_.voiceRecordMs / frameMs) : 1;
    std::string payload;
    for (int k = 0; k < frames; ++k) payload += loop[(frameNo + uint32_t(k)) % loop.size()];
    std::string record = recordHeader(uint8_t(type), frameNo, uint32_t(payload.size()), 0, 0, config_.timeFlagNone);
    if (!states.empty()) {
      // ADPCM: the coder's state before this frame in bytes 28-31.
      uint32_t state = states[frameNo % states.size()];
      for (int b = 0; b < 4; ++b) record[28 + size_t(b)] = char((state >> (8 * b)) & 0xFF);
    }
    record += payload;
    if (!sendRecord(audioChannel_, record)) break;
    if (frames > 1)
      log_({{"event", "voice_record"},
            {"device", deviceId_},
            {"type", type},
            {"frames", frames},
            {"bytes", payload.size()}});
    // Counts frames, not records, so it is also the place in the loop where the next record
    // starts.
    frameNo += uint32_t(frames);
    next += std::chrono::milliseconds(frameMs * frames);
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
    if (!waitUntil(audio_, next)) break;
  }
  audio_.run = false;
}

void registerStreamer(MediaStreamer *streamer) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  g_streamers.insert(streamer);
}

void unregisterStreamer(MediaStreamer *streamer) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  g_streamers.erase(streamer);
}

namespace {

// Two digits a byte: "0aFF" gives 0A FF. An odd length, a pair not read to its end, or no digits
// at all fails, and `out` may then be partly filled.
bool parseHex(const std::string &hex, std::string &out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string pair = hex.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(char(v));
  }
  return !out.empty();
}

}  // namespace

namespace {

// "card ID FILE [early N] [nostart] [noend] [cut BYTES]" or
// "timeline ID CHANNEL KEY FILE [nostart] [noend] [cut BYTES]".
bool parseReplay(const std::string &verb, std::istringstream &in, ReplayOrder &order) {
  order.timeline = verb == "timeline";
  if (order.timeline && !(in >> order.channel >> order.key)) return false;
  if (!(in >> order.file)) return false;
  if (order.timeline && order.channel != 2 && order.channel != 3) return false;
  std::string word;
  // Options may come in any order. An unknown word, a missing or negative count, or "early" on a
  // time line rejects the whole command.
  while (in >> word) {
    if (word == "nostart")
      order.start = false;
    else if (word == "noend")
      order.end = false;
    else if (word == "early" && !order.timeline && (in >> order.early) && order.early >= 0)
      continue;
    else if (word == "cut" && (in >> order.cut) && order.cut >= 0)
      continue;
    else
      return false;
  }
  return true;
}

}  // namespace

void startCommandReader(SimLog &log) {
  // The thread is detached and keeps a reference to `log`, which must therefore outlive the
  // reading of standard input.
  std::thread([&log] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb, id, arg;
      int channel = -1;
      std::string bytes;
      long ms = 0;
      ReplayOrder order;
      bool ok = false;
      in >> verb >> id;
      if (verb == "card" || verb == "timeline") {
        ok = parseReplay(verb, in, order);
        channel = order.timeline ? order.channel : 4;
      } else if (verb == "audio-type") {
        long type = 0;
        ok = bool(in >> type) && audioTypeSupported(int(type));
        // For this verb `channel` carries the audio type, both to setAudioType and into the log
        // line.
        channel = int(type);
      } else {
        in >> channel >> arg;
        ok = channel >= 0 && channel <= 3;
        if (verb == "inject")
          ok = ok && parseHex(arg, bytes);
        else if (verb == "hold")
          ok = ok && (ms = std::strtol(arg.c_str(), nullptr, 10)) > 0;
        else
          ok = false;
      }
      if (!ok) {
        log.write({{"event", "bad_command"}, {"line", line}});
        continue;
      }
      // Counts the streamers the command was given to. An id that matches none is still logged as
      // a command, with 0 streams.
      int reached = 0;
      {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        for (MediaStreamer *s : g_streamers) {
          if (s->deviceId() != id) continue;
          if (order.timeline && order.channel == 3 && s->direct()) continue;  // direct links carry channels 0 to 2
          ++reached;
          if (verb == "inject")
            s->inject(channel, bytes);
          else if (verb == "hold")
            s->hold(channel, int(ms));
          else if (verb == "audio-type")
            s->setAudioType(channel);
          else
            s->replay(order);
        }
      }
      log.write({{"event", "command"}, {"verb", verb}, {"device", id}, {"channel", channel}, {"streams", reached}});
    }
  }).detach();
}
