#include "camera_service.h"
#include "request_digest.h"

#include <chrono>

CameraService::CameraService(int connectionId, const CameraAccount &account, const MediaSource &media, SimLog &log,
                             ChannelOut &out, ReplyFraming framing, nlohmann::json logExtra)
    : id_(connectionId), account_(account), media_(media), log_(log), out_(out), framing_(framing),
      extra_(std::move(logExtra))
{
}

CameraService::~CameraService()
{
    for (auto &push : pushes_) {
        push.run = false;
        if (push.thread.joinable())
            push.thread.join();
    }
}

void CameraService::write(nlohmann::json entry)
{
    entry["conn"] = id_;
    for (auto &[key, value] : extra_.items())
        entry[key] = value;
    log_.write(std::move(entry));
}

void CameraService::stopPushes()
{
    for (int channel = 0; channel < kChannels; ++channel)
        stopPush(channel);
    for (auto &push : pushes_)
        if (push.thread.joinable())
            push.thread.join();
}

void CameraService::startPush(int channel)
{
    Push &push = pushes_[channel];
    if (push.run.exchange(true))
        return;
    if (push.thread.joinable())
        push.thread.join();
    push.thread = std::thread([this, channel, &push] {
        uint32_t counter = 0;
        size_t fileAt = 0;
        while (push.run) {
            std::string frame;
            if (!media_.file.empty()) {
                size_t n = std::min(media_.frameBytes, media_.file.size() - fileAt);
                frame.assign(reinterpret_cast<const char *>(media_.file.data()) + fileAt, n);
                fileAt = (fileAt + n) % media_.file.size();
            } else {
                frame.resize(std::max<size_t>(media_.frameBytes, 4));
                for (int b = 0; b < 4; ++b)
                    frame[b] = char((counter >> (8 * b)) & 0xFF);
                for (size_t i = 4; i < frame.size(); ++i)
                    frame[i] = char((counter + i) & 0xFF);
            }
            if (!out_.send(uint8_t(channel), frame))
                break;
            ++counter;
            std::this_thread::sleep_for(std::chrono::milliseconds(media_.frameIntervalMs));
        }
        push.run = false;
    });
    write({{"event", "push_start"}, {"channel", channel}});
}

void CameraService::stopPush(int channel)
{
    if (pushes_[channel].run.exchange(false))
        write({{"event", "push_stop"}, {"channel", channel}});
}

void CameraService::onRequest(uint16_t magic, uint16_t command, uint16_t length, uint16_t reserved,
                              const std::string &text)
{
    CgiRequest request = parseCgi(text);
    CgiReply reply = answerCgi(request, account_);
    // The text carries passwords: the log keeps a masked copy and the digest of the exact bytes.
    write({{"event", "request"},
           {"magic", magic},
           {"command", command},
           {"length", length},
           {"reserved", reserved},
           {"cgi", request.cgi},
           {"text", maskCredentials(text)},
           {"sha256", requestSha256Hex(text)},
           {"login", loginName(reply.login)},
           {"known", reply.known}});
    if (!reply.known)
        return;
    if (reply.login == LoginResult::Ok) {
        std::string streamId = request.params.count("streamid") ? request.params.at("streamid") : "";
        if (request.cgi == "livestream.cgi")
            streamId == "16" ? stopPush(1) : startPush(1);
        else if (request.cgi == "audiostream.cgi")
            streamId == "16" ? stopPush(2) : startPush(2);
    }
    uint32_t size = uint32_t(reply.text.size());
    std::string out;
    if (framing_ == ReplyFraming::Direct22) {
        out.assign(22, '\0');
        out[0] = char(reply.command & 0xFF);
        out[1] = char(reply.command >> 8);
        for (int b = 0; b < 4; ++b)
            out[2 + b] = char((size >> (8 * b)) & 0xFF);
    } else {
        size = std::min<uint32_t>(size, 0xFFFF);
        out = {char(0x01), char(0x0A), char(reply.command & 0xFF), char(reply.command >> 8), char(size & 0xFF),
               char(size >> 8), 0, 0};
    }
    out.append(reply.text, 0, size);
    out_.send(0, out);
    write({{"event", "reply"}, {"command", reply.command}, {"length", size}});
}

bool CameraService::onCommandBytes(const uint8_t *data, size_t size)
{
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
        if (commandStream_.size() < 8u + length)
            return true;
        std::string text = commandStream_.substr(8, length);
        commandStream_.erase(0, 8u + length);
        onRequest(magic, command, length, reserved, text);
    }
    return true;
}

void CameraService::onData(int channel, size_t bytes)
{
    write({{"event", "data"}, {"channel", channel}, {"bytes", bytes}});
}
