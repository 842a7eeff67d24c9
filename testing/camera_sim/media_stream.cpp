#include "media_stream.h"

#include "camera_audio.h"
#include "camera_service.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

void put16(std::string &s, size_t at, uint16_t v)
{
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}

void put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = char((v >> (8 * i)) & 0xFF);
}

std::mutex g_registryMutex;
std::set<MediaStreamer *> g_streamers;

} // namespace

PictureStyle pictureStyle(const MediaConfig &config, const std::string &deviceId, int child)
{
    PictureStyle style;
    style.coloured = true;
    style.colour = camera_sim::deviceColour(deviceId, child >= 0 ? 1 + child : 0);
    style.stitched = config.stitched && child < 0;
    style.lower = camera_sim::deviceColour(deviceId, 1);
    style.still = config.still;
    style.natural = config.natural;
    return style;
}

std::string colourWords(const MediaConfig &config, const std::string &deviceId)
{
    std::string words = "color=" + camera_sim::colourName(camera_sim::deviceColour(deviceId));
    if (config.stitched)
        words += " lower=" + camera_sim::colourName(camera_sim::deviceColour(deviceId, 1));
    for (int child : config.recorderChildren)
        words += " child" + std::to_string(child) + "=" + camera_sim::colourName(camera_sim::deviceColour(deviceId, 1 + child));
    return words;
}

std::string recordHeader(uint8_t type, uint32_t frameNo, uint32_t len, uint8_t resolution, uint16_t frameRate,
                         bool timeFlagNone)
{
    std::string h(32, '\0');
    put32(h, 0, 0xA815AA55u);
    h[4] = char(type);
    if (!timeFlagNone) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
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
                             uint8_t audioChannel)
    : config_(config), out_(out), log_(std::move(log)), pictureLog_(std::move(pictureLog)),
      deviceId_(std::move(deviceId)), audioChannel_(audioChannel)
{
    registerStreamer(this);
    // From here on the commands on standard input reach this connection.
    log_({{"event", "streamer"}, {"device", deviceId_}});
}

MediaStreamer::~MediaStreamer()
{
    unregisterStreamer(this);
    log_({{"event", "streamer_gone"}, {"device", deviceId_}});
    stop(video_);
    stop(audio_);
    stop(replay_);
}

void MediaStreamer::stop(Stream &stream)
{
    {
        std::lock_guard<std::mutex> lock(stream.mutex);
        stream.run = false;
    }
    stream.wake.notify_all();
    if (stream.thread.joinable() && stream.thread.get_id() != std::this_thread::get_id())
        stream.thread.join();
}

bool MediaStreamer::waitUntil(Stream &stream, Clock::time_point when)
{
    std::unique_lock<std::mutex> lock(stream.mutex);
    stream.wake.wait_until(lock, when, [&] { return !stream.run; });
    return stream.run;
}

void MediaStreamer::startVideo(int substream)
{
    if (video_.run)
        return;
    stop(video_);
    {
        std::lock_guard<std::mutex> lock(sizeMutex_);
        size_ = config_.stitched ? VideoSize{1280, 1440} : config_.forceSize ? config_.size : substreamSize(substream);
        sizeChanged_ = false;
    }
    video_.run = true;
    video_.thread = std::thread(&MediaStreamer::videoLoop, this);
}

void MediaStreamer::startAudio(int audioType)
{
    if (audio_.run)
        return;
    stop(audio_);
    streamAudioType_ = audioType > 0 ? audioType : config_.audioType;
    audio_.run = true;
    audio_.thread = std::thread(&MediaStreamer::audioLoop, this);
}

void MediaStreamer::stopVideo() { stop(video_); }
void MediaStreamer::stopAudio() { stop(audio_); }

void MediaStreamer::changeSize(int substream)
{
    if (config_.forceSize || config_.stitched)
        return;
    std::lock_guard<std::mutex> lock(sizeMutex_);
    VideoSize next = substreamSize(substream);
    if (next.width == size_.width && next.height == size_.height)
        return;
    size_ = next;
    sizeChanged_ = true;
}

void MediaStreamer::inject(int channel, std::string bytes)
{
    if (channel < 0 || channel > 3)
        return;
    std::lock_guard<std::mutex> lock(commandMutex_);
    injects_[channel].push_back(std::move(bytes));
}

void MediaStreamer::hold(int channel, int ms)
{
    if (channel < 0 || channel > 3)
        return;
    std::lock_guard<std::mutex> lock(commandMutex_);
    holdMs_[channel] = ms;
}

bool MediaStreamer::sendRecord(uint8_t channel, const std::string &record)
{
    std::lock_guard<std::mutex> channelLock(channelMutex_[channel]);
    std::deque<std::string> injects;
    int holdMs = 0;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        injects.swap(injects_[channel]);
        std::swap(holdMs, holdMs_[channel]);
    }
    for (auto &bytes : injects) {
        if (!out_.send(channel, bytes))
            return false;
        log_({{"event", "inject_sent"}, {"device", deviceId_}, {"channel", channel}, {"bytes", bytes.size()}});
    }
    if (holdMs <= 0)
        return out_.send(channel, record);
    size_t half = record.size() / 2;
    if (!out_.send(channel, record.substr(0, half)))
        return false;
    log_({{"event", "hold_first"}, {"device", deviceId_}, {"channel", channel}, {"bytes", half}});
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    bool ok = out_.send(channel, record.substr(half));
    log_({{"event", "hold_second"}, {"device", deviceId_}, {"channel", channel}, {"bytes", record.size() - half}});
    return ok;
}

void MediaStreamer::videoLoop()
{
    pthread_setname_np(pthread_self(), "sim-video");
    VideoSize size;
    {
        std::lock_guard<std::mutex> lock(sizeMutex_);
        size = size_;
    }
    // One picture per channel: the camera's own, or one per recorder child.
    std::vector<int> children = config_.recorderChildren;
    if (children.empty())
        children.push_back(-1);
    std::vector<PictureStyle> styles;
    for (int child : children)
        styles.push_back(pictureStyle(config_, deviceId_, child));
    // The shared loops of this size, looked up once per size rather than per picture.
    std::vector<VideoLoop *> loops;
    auto lookUp = [&] {
        loops.clear();
        for (const PictureStyle &style : styles)
            loops.push_back(&::videoLoop(config_.codec, size, config_.fps, style));
    };
    lookUp();
    for (VideoLoop *loop : loops)
        if (!loop->at(0)) {
            log_({{"event", "media_error"}, {"device", deviceId_}, {"what", "video encoder"}});
            return;
        }
    size_t index = config_.startMidGop ? size_t(config_.fps) : 0; // 1 s into the 2 s group
    // Natural cameras share one street: half of them start at the loop's second group, so that
    // the wall's cars are not all in step.
    if (config_.natural && camera_sim::colourIndex(deviceId_) % 2)
        index += size_t(2 * config_.fps);
    uint32_t frameNo = 0;
    auto period = std::chrono::microseconds(1000000 / config_.fps);
    auto next = Clock::now();
    bool sent = true;
    while (video_.run && sent) {
        {
            std::lock_guard<std::mutex> lock(sizeMutex_);
            if (sizeChanged_) {
                sizeChanged_ = false;
                size = size_;
                index = 0; // the new size starts with a key frame
                lookUp();
            }
        }
        for (size_t k = 0; k < children.size() && sent; ++k) {
            const AccessUnit *coded = loops[k]->at(index);
            if (!coded) {
                log_({{"event", "media_error"}, {"device", deviceId_}, {"what", "video encoder"}});
                sent = false;
                break;
            }
            const AccessUnit &unit = *coded;
            uint8_t type = config_.codec == VideoCodec::H264 ? (unit.key ? 0 : 1)
                           : config_.codec == VideoCodec::H265 ? (unit.key ? 16 : 17)
                                                               : 3;
            std::string head = recordHeader(type, frameNo, uint32_t(unit.bytes.size()), resolutionCode(size),
                                            uint16_t(config_.fps), config_.timeFlagNone);
            nlohmann::json entry = {{"event", "video_frame"}, {"device", deviceId_}, {"channel", 1},
                                    {"frame_no", frameNo},    {"key", unit.key}};
            if (children[k] >= 0) {
                head[20] = char(0x90); // a child channel's record
                head[26] = char(children[k]);
                entry["child"] = children[k];
            }
            if (!sendRecord(1, head + unit.bytes)) {
                sent = false;
                break;
            }
            pictureLog_(std::move(entry));
        }
        ++frameNo;
        ++index;
        next += period;
        if (Clock::now() - next > std::chrono::seconds(1))
            next = Clock::now(); // far behind (a stalled link): no burst to catch up
        if (!waitUntil(video_, next))
            break;
    }
    video_.run = false;
}

void MediaStreamer::setAudioType(int type)
{
    switchAudioType_ = type;
}

void MediaStreamer::audioLoop()
{
    pthread_setname_np(pthread_self(), "sim-audio");
    int type = streamAudioType_;
    const int switched = switchAudioType_.exchange(0);
    if (switched > 0)
        type = streamAudioType_ = switched;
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
        const bool joinable = type != 9 && type != 13; // a raw AAC unit holds one frame
        const int frames = config_.voiceRecordMs > 0 && joinable ? std::max(1, config_.voiceRecordMs / frameMs) : 1;
        std::string payload;
        for (int k = 0; k < frames; ++k)
            payload += loop[(frameNo + uint32_t(k)) % loop.size()];
        std::string record = recordHeader(uint8_t(type), frameNo, uint32_t(payload.size()), 0, 0, config_.timeFlagNone);
        if (!states.empty()) {
            // ADPCM: the coder's state before this frame in bytes 28-31.
            uint32_t state = states[frameNo % states.size()];
            for (int b = 0; b < 4; ++b)
                record[28 + size_t(b)] = char((state >> (8 * b)) & 0xFF);
        }
        record += payload;
        if (!sendRecord(audioChannel_, record))
            break;
        if (frames > 1)
            log_({{"event", "voice_record"}, {"device", deviceId_}, {"type", type}, {"frames", frames},
                  {"bytes", payload.size()}});
        frameNo += uint32_t(frames);
        next += std::chrono::milliseconds(frameMs * frames);
        if (Clock::now() - next > std::chrono::seconds(1))
            next = Clock::now();
        if (!waitUntil(audio_, next))
            break;
    }
    audio_.run = false;
}

void registerStreamer(MediaStreamer *streamer)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_streamers.insert(streamer);
}

void unregisterStreamer(MediaStreamer *streamer)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_streamers.erase(streamer);
}

namespace {

bool parseHex(const std::string &hex, std::string &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        std::string pair = hex.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        out.push_back(char(v));
    }
    return !out.empty();
}

} // namespace

namespace {

// "card ID FILE [early N] [nostart] [noend] [cut BYTES]" or
// "timeline ID CHANNEL KEY FILE [nostart] [noend] [cut BYTES]".
bool parseReplay(const std::string &verb, std::istringstream &in, ReplayOrder &order)
{
    order.timeline = verb == "timeline";
    if (order.timeline && !(in >> order.channel >> order.key))
        return false;
    if (!(in >> order.file))
        return false;
    if (order.timeline && order.channel != 2 && order.channel != 3)
        return false;
    std::string word;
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

} // namespace

void startCommandReader(SimLog &log)
{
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
            int reached = 0;
            {
                std::lock_guard<std::mutex> lock(g_registryMutex);
                for (MediaStreamer *s : g_streamers) {
                    if (s->deviceId() != id)
                        continue;
                    if (order.timeline && order.channel == 3 && s->direct())
                        continue; // direct links carry channels 0 to 2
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
