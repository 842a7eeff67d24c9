#include "media_encoder.h"

#include "camera_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace {

struct CodecContext {
    AVCodecContext *ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};
struct Frame {
    AVFrame *frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct Packet {
    AVPacket *packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

// The picture: diagonal bands that move with the frame, the number as 16 blocks on the top row
// (most significant first; white = 1).
void paint(AVFrame *f, uint32_t number, int index)
{
    int w = f->width, h = f->height;
    for (int y = 0; y < h; ++y) {
        uint8_t *row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < w; ++x)
            row[x] = uint8_t(16 + ((x + y + index * 8) % 256) * 200 / 256);
    }
    for (int y = 0; y < h / 2; ++y) {
        uint8_t *u = f->data[1] + y * f->linesize[1];
        uint8_t *v = f->data[2] + y * f->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = uint8_t(128 + 60 * std::sin((x + index * 3) / 40.0));
            v[x] = uint8_t(128 + 60 * std::cos((y + index * 2) / 30.0));
        }
    }
    int block = w / 16, blockHeight = block / 2 > 8 ? block / 2 : 8;
    for (int b = 0; b < 16; ++b) {
        bool one = (number >> (15 - b)) & 1;
        for (int y = 0; y < blockHeight && y < h; ++y) {
            uint8_t *row = f->data[0] + y * f->linesize[0] + b * block;
            for (int x = 0; x < block; ++x)
                row[x] = one ? 235 : 16;
        }
        for (int y = 0; y < blockHeight / 2; ++y) {
            std::fill_n(f->data[1] + y * f->linesize[1] + b * block / 2, block / 2, uint8_t(128));
            std::fill_n(f->data[2] + y * f->linesize[2] + b * block / 2, block / 2, uint8_t(128));
        }
    }
}

bool drain(AVCodecContext *ctx, AVPacket *packet, std::vector<AccessUnit> &out)
{
    for (;;) {
        int rc = avcodec_receive_packet(ctx, packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return false;
        AccessUnit unit;
        unit.bytes.assign(reinterpret_cast<const char *>(packet->data), size_t(packet->size));
        unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(unit));
        av_packet_unref(packet);
    }
}

} // namespace

uint8_t resolutionCode(VideoSize s)
{
    struct Known {
        int w, h;
        uint8_t code;
    } const known[] = {{640, 360, 0},   {320, 180, 1},   {1280, 720, 2},  {1280, 960, 3},  {1920, 1080, 4},
                       {2304, 1296, 5}, {2560, 1440, 6}, {2688, 1520, 7}, {2592, 1456, 8}, {2592, 1944, 9},
                       {2560, 1920, 10}, {3840, 2160, 11}, {448, 256, 12}, {2336, 1536, 13}, {2880, 1620, 14},
                       {320, 320, 100}, {1536, 1536, 110}};
    for (const Known &k : known)
        if (k.w == s.width && k.h == s.height)
            return k.code;
    return 255;
}

VideoSize substreamSize(int substream)
{
    switch (substream) {
    case 2:
        return {1280, 720};
    case 1:
        return {1920, 1080};
    case 100:
        return {2560, 1440};
    default:
        return {640, 360};
    }
}

std::vector<AccessUnit> encodeVideo(VideoCodec codec, VideoSize size, int fps, int count, uint32_t firstNumber,
                                    std::string &error)
{
    std::vector<AccessUnit> out;
    av_log_set_level(AV_LOG_ERROR); // the encoders' statistics would fill the test logs
    const char *name = codec == VideoCodec::H264 ? "libx264" : codec == VideoCodec::H265 ? "libx265" : "mjpeg";
    const AVCodec *encoder = avcodec_find_encoder_by_name(name);
    if (!encoder) {
        error = std::string("no encoder ") + name;
        return out;
    }
    CodecContext c;
    c.ctx = avcodec_alloc_context3(encoder);
    AVCodecContext *ctx = c.ctx;
    ctx->width = size.width;
    ctx->height = size.height;
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->gop_size = 2 * fps;
    ctx->max_b_frames = 0;
    ctx->pix_fmt = codec == VideoCodec::Jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    ctx->thread_count = 1;
    AVDictionary *options = nullptr;
    if (codec != VideoCodec::Jpeg) {
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
    }
    // Key frames only at the 2 s boundaries; later H.265 key frames are IDR, not CRA.
    if (codec == VideoCodec::H264)
        av_dict_set(&options, "x264-params", "scenecut=0", 0);
    if (codec == VideoCodec::H265)
        av_dict_set(&options, "x265-params", "open-gop=0:scenecut=0:log-level=error", 0);
    if (codec == VideoCodec::Jpeg) {
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * 5;
    }
    int rc = avcodec_open2(ctx, encoder, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = std::string("cannot open ") + name;
        return out;
    }
    Frame frame;
    frame.frame->format = ctx->pix_fmt;
    frame.frame->width = size.width;
    frame.frame->height = size.height;
    if (av_frame_get_buffer(frame.frame, 0) < 0) {
        error = "no picture buffer";
        return out;
    }
    Packet packet;
    for (int i = 0; i < count; ++i) {
        av_frame_make_writable(frame.frame);
        paint(frame.frame, firstNumber + uint32_t(i), int(firstNumber) + i);
        frame.frame->pts = i;
        frame.frame->pict_type = i % ctx->gop_size == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx, frame.frame) < 0 || !drain(ctx, packet.packet, out)) {
            error = "encoding failed";
            out.clear();
            return out;
        }
    }
    avcodec_send_frame(ctx, nullptr);
    drain(ctx, packet.packet, out);
    if (codec == VideoCodec::Jpeg)
        for (auto &unit : out)
            unit.key = true;
    return out;
}

const std::vector<AccessUnit> &videoLoop(VideoCodec codec, VideoSize size, int fps)
{
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int, int>, std::unique_ptr<std::vector<AccessUnit>>> loops;
    std::lock_guard<std::mutex> lock(mutex);
    auto &slot = loops[{int(codec), size.width, size.height, fps}];
    if (!slot) {
        std::string error;
        slot = std::make_unique<std::vector<AccessUnit>>(encodeVideo(codec, size, fps, 4 * fps, 0, error));
    }
    return *slot;
}

bool audioTypeSupported(int type)
{
    return type == 7 || type == 12 || type == 14 || type == 15 || cameraAudioType(type);
}

std::vector<std::string> encodeAudio(int type, int count, std::string &error)
{
    if (cameraAudioType(type))
        return encodeCameraAudio(type, count, error, nullptr);
    std::vector<std::string> out;
    if (!audioTypeSupported(type)) {
        error = "unsupported audio type";
        return out;
    }
    int rate = (type == 12 || type == 15) ? 16000 : 8000;
    bool alaw = type == 7 || type == 12;
    const AVCodec *encoder = avcodec_find_encoder(alaw ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW);
    if (!encoder) {
        error = "no G.711 encoder";
        return out;
    }
    CodecContext c;
    c.ctx = avcodec_alloc_context3(encoder);
    c.ctx->sample_rate = rate;
    c.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c.ctx->ch_layout, 1);
    if (avcodec_open2(c.ctx, encoder, nullptr) < 0) {
        error = "cannot open the G.711 encoder";
        return out;
    }
    int samples = rate / 25; // 40 ms
    Frame frame;
    frame.frame->format = AV_SAMPLE_FMT_S16;
    frame.frame->sample_rate = rate;
    frame.frame->nb_samples = samples;
    av_channel_layout_default(&frame.frame->ch_layout, 1);
    if (av_frame_get_buffer(frame.frame, 0) < 0) {
        error = "no sample buffer";
        return out;
    }
    Packet packet;
    int64_t n = 0;
    for (int i = 0; i < count; ++i) {
        av_frame_make_writable(frame.frame);
        auto *pcm = reinterpret_cast<int16_t *>(frame.frame->data[0]);
        for (int s = 0; s < samples; ++s, ++n)
            pcm[s] = int16_t(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate));
        frame.frame->pts = n - samples;
        if (avcodec_send_frame(c.ctx, frame.frame) < 0) {
            error = "audio encoding failed";
            out.clear();
            return out;
        }
        while (avcodec_receive_packet(c.ctx, packet.packet) == 0) {
            out.emplace_back(reinterpret_cast<const char *>(packet.packet->data), size_t(packet.packet->size));
            av_packet_unref(packet.packet);
        }
    }
    return out;
}

const std::vector<std::string> &audioLoop(int type)
{
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<std::vector<std::string>>> loops;
    std::lock_guard<std::mutex> lock(mutex);
    auto &slot = loops[type];
    if (!slot) {
        std::string error;
        slot = std::make_unique<std::vector<std::string>>(encodeAudio(type, 25, error));
    }
    return *slot;
}
