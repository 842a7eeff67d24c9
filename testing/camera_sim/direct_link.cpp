#include "direct_link.h"
#include "request_digest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr uint8_t kStartCode[4] = {0xFF, 0x14, 0x35, 0xFF};
constexpr size_t kHeader = 7;
constexpr size_t kMaxPayload = 4089;
constexpr int kChannels = 3;

bool receiveAll(int sock, uint8_t *buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(sock, buffer + got, size - got, 0);
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

class Link {
public:
    Link(int sock, int id, const CameraAccount &account, const MediaSource &media, SimLog &log)
        : sock_(sock), id_(id), account_(account), media_(media), log_(log)
    {
    }
    ~Link()
    {
        for (auto &push : pushes_) {
            push.run = false;
            if (push.thread.joinable())
                push.thread.join();
        }
    }
    void run();

private:
    struct Push {
        std::atomic<bool> run{false};
        std::thread thread;
    };

    bool sendPackets(uint8_t channel, const std::string &bytes);
    void onCommandBytes(const uint8_t *data, size_t size, bool &ok);
    void onRequest(uint16_t magic, uint16_t command, uint16_t length, uint16_t reserved, const std::string &text);
    void startPush(int channel);
    void stopPush(int channel);

    int sock_;
    int id_;
    const CameraAccount &account_;
    const MediaSource &media_;
    SimLog &log_;
    std::mutex sendMutex_;
    std::string commandStream_;
    Push pushes_[kChannels];
};

bool Link::sendPackets(uint8_t channel, const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    for (size_t at = 0; at < bytes.size(); at += kMaxPayload) {
        size_t n = std::min(kMaxPayload, bytes.size() - at);
        std::string packet(reinterpret_cast<const char *>(kStartCode), 4);
        packet.push_back(char(channel));
        packet.push_back(char(n & 0xFF));
        packet.push_back(char(n >> 8));
        packet.append(bytes, at, n);
        if (send(sock_, packet.data(), packet.size(), MSG_NOSIGNAL) != (ssize_t)packet.size())
            return false;
    }
    return true;
}

void Link::startPush(int channel)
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
            if (!sendPackets(uint8_t(channel), frame))
                break;
            ++counter;
            std::this_thread::sleep_for(std::chrono::milliseconds(media_.frameIntervalMs));
        }
        push.run = false;
    });
    log_.write({{"event", "push_start"}, {"conn", id_}, {"channel", channel}});
}

void Link::stopPush(int channel)
{
    if (pushes_[channel].run.exchange(false))
        log_.write({{"event", "push_stop"}, {"conn", id_}, {"channel", channel}});
}

void Link::onRequest(uint16_t magic, uint16_t command, uint16_t length, uint16_t reserved, const std::string &text)
{
    CgiRequest request = parseCgi(text);
    CgiReply reply = answerCgi(request, account_);
    // The text carries passwords: the log keeps a masked copy and the digest of the exact bytes.
    log_.write({{"event", "request"},
                {"conn", id_},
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
    std::string out(22, '\0');
    out[0] = char(reply.command & 0xFF);
    out[1] = char(reply.command >> 8);
    uint32_t size = uint32_t(reply.text.size());
    for (int b = 0; b < 4; ++b)
        out[2 + b] = char((size >> (8 * b)) & 0xFF);
    out += reply.text;
    sendPackets(0, out);
    log_.write({{"event", "reply"}, {"conn", id_}, {"command", reply.command}, {"length", size}});
}

void Link::onCommandBytes(const uint8_t *data, size_t size, bool &ok)
{
    commandStream_.append(reinterpret_cast<const char *>(data), size);
    while (commandStream_.size() >= 8) {
        auto u16 = [&](size_t at) { return uint16_t(uint8_t(commandStream_[at]) | (uint8_t(commandStream_[at + 1]) << 8)); };
        uint16_t magic = u16(0), command = u16(2), length = u16(4), reserved = u16(6);
        if (magic != 0x0A01) {
            log_.write({{"event", "bad_command_header"}, {"conn", id_}, {"magic", magic}});
            ok = false;
            return;
        }
        if (commandStream_.size() < 8u + length)
            return;
        std::string text = commandStream_.substr(8, length);
        commandStream_.erase(0, 8u + length);
        onRequest(magic, command, length, reserved, text);
    }
}

void Link::run()
{
    uint8_t buffer[kHeader + kMaxPayload];
    bool ok = true;
    while (ok) {
        if (!receiveAll(sock_, buffer, kHeader))
            break;
        size_t length = buffer[5] | (buffer[6] << 8);
        int channel = buffer[4];
        if (std::memcmp(buffer, kStartCode, 4) != 0 || channel >= kChannels || length == 0 || length > kMaxPayload) {
            log_.write({{"event", "bad_packet"}, {"conn", id_}, {"channel", channel}, {"length", length}});
            break;
        }
        if (!receiveAll(sock_, buffer + kHeader, length))
            break;
        if (channel == 0)
            onCommandBytes(buffer + kHeader, length, ok);
        else
            log_.write({{"event", "data"}, {"conn", id_}, {"channel", channel}, {"bytes", length}});
    }
}

} // namespace

void serveDirectLink(int sock, int connectionId, const CameraAccount &account, const MediaSource &media, SimLog &log)
{
    log.write({{"event", "connect"}, {"conn", connectionId}});
    {
        Link link(sock, connectionId, account, media, log);
        link.run();
        shutdown(sock, SHUT_RDWR);
    }
    close(sock);
    log.write({{"event", "disconnect"}, {"conn", connectionId}});
}
