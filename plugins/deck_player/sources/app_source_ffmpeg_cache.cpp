// The FFmpeg source's MP4 cache: while remote inputs are read, their packets are remuxed into a
// local file, fragmented while its name ends in ".part" so that an unfinished file stays playable.
#include "app_source_ffmpeg.h"

#include "app_aac_adts.h"

extern "C" {
#include <libavutil/avstring.h>
}

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace ffsrc {

namespace {

// The clone lets cacheWrite change times, flags and the data pointer while the caller's packet
// stays as it was. p is null when the clone fails.
struct PacketCopy {
  AVPacket *p;
  explicit PacketCopy(const AVPacket *from) : p(av_packet_clone(from)) {}
  ~PacketCopy() { av_packet_free(&p); }
};

// Closes the output without a trailer, so cacheComplete writes that first. The file handle goes
// before the context that holds it, as avformat_free_context leaves it open. A repeated call finds
// null pointers and does nothing more.
void freeOutput(Receiver *r) {
  if (r->out) {
    if (r->out->pb && !(r->out->oformat->flags & AVFMT_NOFILE)) avio_closep(&r->out->pb);
    avformat_free_context(r->out);
    r->out = nullptr;
  }
  free(r->track_out);
  free(r->track_next);
  r->track_out = nullptr;
  r->track_next = nullptr;
  r->declared = 0;
  r->multi_track = false;
}

// Makes a failed open final, since cacheOpen returns 0 once cache_finished is set. cache_pending
// is left alone, so cacheDispose can still delete a partly made file. A code of 0 becomes EINVAL
// to keep the result negative.
int failOpen(Receiver *r, int code) {
  freeOutput(r);
  r->cache_finished = true;
  return code < 0 ? code : AVERROR(EINVAL);
}

// The zeroed tag lets the muxer choose one for its own container. The stream belongs to r->out, so
// freeOutput releases it, even after a null return.
AVStream *declare(Receiver *r, const AVStream *from) {
  AVStream *os = avformat_new_stream(r->out, nullptr);
  if (!os || avcodec_parameters_copy(os->codecpar, from->codecpar) < 0) return nullptr;
  os->codecpar->codec_tag = 0;
  return os;
}

bool validForTracks(const AVStream *st) {
  const AVCodecParameters *par = st->codecpar;
  return (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) && par->width > 0 &&
         par->height > 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

const AVStream *singleVideo(const Input &in) {
  for (int i = 0; i < in.usable_count; ++i) {
    const AVStream *st = in.format->streams[in.usable[i]];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return st;
  }
  return nullptr;
}

bool endsWith(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// One frame of a stream in its own time base, at least 1.
int64_t oneFrame(const AVStream *st) {
  int64_t step;
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    // At 25 frames per second and a time base of 1/90000 the step is 3600; with no known rate it
    // is 90000 / 15 = 6000.
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate
                      : st->r_frame_rate.num > 0 ? st->r_frame_rate
                                                 : AVRational{15, 1};
    step = av_rescale_q(1, av_inv_q(rate), st->time_base);
  } else {
    int samples = st->codecpar->frame_size > 0 ? st->codecpar->frame_size : 1024;
    int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : 48000;
    step = av_rescale_q(samples, AVRational{1, rate}, st->time_base);
  }
  // A time base coarser than one frame can round the step to 0, which would give successive
  // packets the same time.
  return step > 0 ? step : 1;
}

// AAC demuxed with ADTS headers (MPEG-TS, playlists) has no AudioSpecificConfig, and FFmpeg's MP4
// muxer refuses such packets once its index is written up front (fragmented output). The config
// is made from the stream's parameters and the headers are taken off each packet instead.
bool giveAudioConfig(AVCodecParameters *par) {
  int object = par->profile >= 0 && par->profile <= 30 ? par->profile + 1 : 2;  // AAC LC unless told
  int channels = par->ch_layout.nb_channels;
  if (channels < 1 || channels > 7) return false;
  int index = app_aac_rate_index(par->sample_rate);
  uint8_t config[5];
  int size;
  if (index >= 0) {
    // Holds 5 bits of object type, 4 of rate index and 4 of channels: object 2, index 4 and 2
    // channels give 0x12 0x10.
    config[0] = uint8_t(object << 3 | index >> 1);
    config[1] = uint8_t((index & 1) << 7 | channels << 3);
    size = 2;
  } else {
    uint32_t rate = uint32_t(par->sample_rate) & 0xFFFFFF;
    // A rate outside the table is written as index 15 followed by 24 bits of rate: 5 + 4 + 24 + 4
    // bits and 3 zero bits make 5 bytes, highest first.
    uint64_t bits = uint64_t(object) << 35 | uint64_t(15) << 31 | uint64_t(rate) << 7 | uint64_t(channels) << 3;
    for (int i = 0; i < 5; ++i) config[i] = uint8_t(bits >> (32 - 8 * i));
    size = 5;
  }
  par->extradata = static_cast<uint8_t *>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  memcpy(par->extradata, config, size_t(size));
  par->extradata_size = size;
  return true;
}

}  // namespace

// An open, finished or unwanted cache returns 0 at once. Streams must be declared before the
// header is written, so the inputs' usable lists and the audio choice have to be settled before
// the call. Failures go through failOpen, which drops what was built so far.
int cacheOpen(Receiver *r) {
  if (r->out || r->cache_finished || !r->cache_path[0]) return 0;
  // The format follows the final name: "show.mp4.part" is looked up as "show.mp4", since ".part"
  // names no format.
  std::string finalName = r->cache_path;
  if (endsWith(finalName, ".part")) finalName.resize(finalName.size() - 5);
  const AVOutputFormat *format = av_guess_format(nullptr, finalName.c_str(), nullptr);
  if (!format) {
    fprintf(stderr, "无法根据最终文件名识别输出格式: %s\n", finalName.c_str());
    return failOpen(r, AVERROR(EINVAL));
  }
  int rc = avformat_alloc_output_context2(&r->out, format, nullptr, r->cache_path);
  if (rc < 0 || !r->out) {
    fprintf(stderr, "无法创建输出上下文: %s\n", errorText(rc < 0 ? rc : AVERROR(ENOMEM)).c_str());
    return failOpen(r, rc);
  }
  // One lens stream becomes r->interleaved tracks with the same codec parameters, one per route.
  // If it does not pass validForTracks, video streams are mapped one to one instead.
  const AVStream *lensStream = multiLens(r) ? singleVideo(r->inputs[0]) : nullptr;
  if (lensStream && validForTracks(lensStream)) {
    size_t count = size_t(r->interleaved);
    r->track_out = static_cast<int *>(calloc(count, sizeof(int)));
    r->track_next = static_cast<int64_t *>(calloc(count, sizeof(int64_t)));
    if (!r->track_out || !r->track_next) {
      fprintf(stderr, "创建云回放多轨输出状态失败: count=%zu\n", count);
      return failOpen(r, AVERROR(ENOMEM));
    }
    for (size_t k = 0; k < count; ++k) {
      AVStream *os = declare(r, lensStream);
      if (!os) {
        fprintf(stderr, "创建云回放多轨输出状态失败: count=%zu\n", count);
        return failOpen(r, AVERROR(ENOMEM));
      }
      os->time_base = AVRational{1, 90000};
      os->disposition = k == 0 ? AV_DISPOSITION_DEFAULT : 0;
      r->track_out[k] = os->index;
    }
    r->declared = count;
    r->multi_track = true;
  } else {
    for (int i = 0; i < r->input_count; ++i) {
      Input &in = r->inputs[i];
      for (int u = 0; u < in.usable_count; ++u) {
        const AVStream *st = in.format->streams[in.usable[u]];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        AVStream *os = declare(r, st);
        if (!os) {
          fprintf(stderr, "无法创建输出上下文: %s\n", errorText(AVERROR(ENOMEM)).c_str());
          return failOpen(r, AVERROR(ENOMEM));
        }
        os->time_base = st->time_base;
        os->avg_frame_rate = st->avg_frame_rate;
        os->r_frame_rate = st->r_frame_rate;
        in.out_stream[in.usable[u]] = os->index;
      }
    }
  }
  if (r->audio_input >= 0) {
    Input &in = r->inputs[r->audio_input];
    const AVStream *st = in.format->streams[r->audio_stream];
    AVStream *os = declare(r, st);
    if (!os) {
      fprintf(stderr, "无法创建输出上下文: %s\n", errorText(AVERROR(ENOMEM)).c_str());
      return failOpen(r, AVERROR(ENOMEM));
    }
    os->time_base = st->time_base;
    // The config must be in place before the header is written. cacheWrite strips headers just
    // when it could be made, so config and packets agree.
    r->audio_adts =
        st->codecpar->codec_id == AV_CODEC_ID_AAC && st->codecpar->extradata_size == 0 && giveAudioConfig(os->codecpar);
    in.out_stream[r->audio_stream] = os->index;
    r->audio_out = os->index;
  }
  if (!(format->flags & AVFMT_NOFILE)) {
    rc = avio_open(&r->out->pb, r->cache_path, AVIO_FLAG_WRITE);
    if (rc < 0) {
      fprintf(stderr, "无法打开输出文件: %s\n", errorText(rc).c_str());
      return failOpen(r, rc);
    }
  }
  AVDictionary *options = nullptr;
  // Fragments start at video key frames, with the index written up front. Under other names,
  // faststart moves the index to the front when the trailer is written.
  if (strcmp(format->name, "mp4") == 0)
    av_dict_set(&options, "movflags",
                endsWith(r->cache_path, ".part") ? "frag_keyframe+empty_moov+default_base_moof" : "faststart", 0);
  rc = avformat_write_header(r->out, &options);
  av_dict_free(&options);
  if (rc < 0) {
    fprintf(stderr, "写入文件头失败: %s\n", errorText(rc).c_str());
    return failOpen(r, rc);
  }
  printf("开始保存到文件: %s, 标准视频轨:%zu\n", r->cache_path, r->multi_track ? r->declared : size_t(0));
  return 0;
}

int cacheWrite(Receiver *r, Input *in, const AVPacket *packet, bool video, size_t route,
               const app_source_frame_head &head) {
  if (!r->out) return 0;
  PacketCopy copy(packet);
  AVPacket *p = copy.p;
  if (!p) {
    fprintf(stderr, "写入数据包失败: %s\n", errorText(AVERROR(ENOMEM)).c_str());
    return -2;
  }
  if (video && r->multi_track) {
    // track_out and track_next have declared entries, so a higher route is dropped before it can
    // index them.
    if (route >= r->declared) {
      fprintf(stderr, "云回放标准多轨写入通道超出设备声明: channel=%zu declared=%zu\n", route, r->declared);
      return 0;
    }
    AVStream *os = r->out->streams[r->track_out[route]];
    int64_t duration = head.frame_rate > 0 ? 90000 / head.frame_rate : 90000;
    duration = duration > 0 ? duration : 1;
    p->stream_index = os->index;
    // Each track counts its own time from 0 in 1/90000 s, whatever times the packet carries: at 25
    // frames per second it moves by 3600.
    p->pts = p->dts = av_rescale_q(r->track_next[route], AVRational{1, 90000}, os->time_base);
    p->duration = av_rescale_q(duration, AVRational{1, 90000}, os->time_base);
    if (app_source_type_is_key(head.type) && head.type != APP_SOURCE_TYPE_JPEG)
      p->flags |= AV_PKT_FLAG_KEY;
    else
      p->flags &= ~AV_PKT_FLAG_KEY;
    r->track_next[route] += duration;
    // Takes over the clone's reference, even on failure, and may hold the packet back to order the
    // tracks by dts. PacketCopy then frees the emptied shell.
    int rc = av_interleaved_write_frame(r->out, p);
    if (rc < 0) {
      fprintf(stderr, "写入云回放标准多轨数据包失败: %s\n", errorText(rc).c_str());
      return -2;
    }
    return 0;
  }
  int si = packet->stream_index;
  int o = in->out_stream[si];
  if (o < 0) {
    fprintf(stderr, "跳过未映射的输出流: in=%d audio=%d\n", si, video ? 0 : 1);
    return 0;
  }
  const AVStream *st = in->format->streams[si];
  AVStream *os = r->out->streams[o];
  if (!video && r->audio_adts && p->size >= 7 && p->data[0] == 0xFF && (p->data[1] & 0xF0) == 0xF0) {
    int head = (p->data[1] & 1) ? 7 : 9;  // without or with CRC
    if (p->size <= head) return 0;
    // Moves the clone's view, not the shared payload, so the caller's packet keeps its header.
    p->data += head;
    p->size -= head;
  }
  if (p->pts == AV_NOPTS_VALUE) p->pts = p->dts;
  if (p->dts == AV_NOPTS_VALUE) p->dts = p->pts;
  // The count is in the input stream's units, so it has to come before the rescale.
  if (p->pts == AV_NOPTS_VALUE && !in->remote) {
    p->pts = p->dts = in->next_synth[si];
    in->next_synth[si] += oneFrame(st);
  }
  av_packet_rescale_ts(p, st->time_base, os->time_base);
  if (in->remote) {
    // Remote dts values are replaced by a running count, while the lead of pts over dts is kept.
    // With next_cache at 0, dts 9000, pts 12600 and duration 3600 become dts 0 and pts 3600, and
    // next_cache moves to 3600. Without a duration it moves by 1, so dts still rises.
    int64_t distance = p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->pts > p->dts ? p->pts - p->dts : 0;
    p->dts = in->next_cache[si];
    p->pts = p->dts + distance;
    in->next_cache[si] += p->duration > 0 ? p->duration : 1;
  }
  p->stream_index = o;
  int rc = av_interleaved_write_frame(r->out, p);
  if (rc < 0) {
    fprintf(stderr, "写入数据包失败: %s\n", errorText(rc).c_str());
    return -2;
  }
  return 0;
}

// Success clears cache_pending, so cacheDispose keeps the file. After a trailer error it stays as
// it was, and cacheDispose can delete the file.
int cacheComplete(Receiver *r) {
  if (!r->out) return 0;
  int rc = av_write_trailer(r->out);
  if (rc < 0) {
    fprintf(stderr, "写入缓存文件尾失败: %s\n", errorText(rc).c_str());
    freeOutput(r);
    r->cache_finished = true;
    return -2;
  }
  freeOutput(r);
  r->cache_finished = true;
  printf("已保存到本地文件: %s\n", r->cache_path);
  r->cache_pending = 0;
  return 0;
}

// Closes without a trailer and clears cache_pending, so cacheDispose leaves the file as it stands.
void cacheHandOver(Receiver *r) {
  freeOutput(r);
  r->cache_finished = true;
  r->cache_pending = 0;
}

void cacheDispose(Receiver *r) {
  // The output is closed first, so the file is no longer open here when it is removed.
  freeOutput(r);
  if (r->cache_pending > 0 && r->cache_path[0]) {
    int res = remove(r->cache_path);
    fprintf(stderr, "文件下载中断,已删除: %s res=%d\n", r->cache_path, res);
    r->cache_pending = 0;
  }
}

}  // namespace ffsrc
