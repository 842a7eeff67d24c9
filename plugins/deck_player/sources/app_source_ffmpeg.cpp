// Kinds 5 and 6: standard media (local files, playlists, cloud URLs) read through FFmpeg's
// demuxer, every packet of the chosen streams turned into a camera frame record. Up to 8 inputs
// are read in turn. A multi-lens cloud recording (several lenses in one video track) is split
// back into channels by the camera headers embedded in its packets, or by counting packets.
#include "app_source_ffmpeg.h"

#include "app_aac_adts.h"
#include "app_source_internal.h"
#include "app_source_log.h"
#include "http_client.h"

extern "C" {
#include <libavutil/avstring.h>
}

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace ffsrc {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// True when packets of one H.264 or HEVC track have to be shared out among lenses. It is worked
// out anew for each packet, because the interleaved count is set after creation.
bool multiLens(const Receiver *r) {
  if (r->interleaved <= 1 || r->input_count != 1 || r->inputs[0].video_count != 1) return false;
  const Input &in = r->inputs[0];
  for (int i = 0; i < in.usable_count; ++i) {
    AVStream *st = in.format->streams[in.usable[i]];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      return st->codecpar->codec_id == AV_CODEC_ID_H264 || st->codecpar->codec_id == AV_CODEC_ID_HEVC;
  }
  return false;
}

}  // namespace ffsrc

namespace {

using namespace ffsrc;

const char *const kUnit = "app_source_ffmpeg";
const uint32_t kMaxEmbeddedLen = 32u * 1024u * 1024u;

const char *const kRemotePrefixes[] = {"http://", "https://", "rtmp://", "rtsp://", "ftp://",
                                       "mms://",  "mmsh://",  "rtp://",  "udp://",  "tcp://"};

bool isRemote(const char *path) {
  for (const char *prefix : kRemotePrefixes)
    if (av_strncasecmp(path, prefix, strlen(prefix)) == 0) return true;
  return false;
}

// The query and fragment are cut off first: for "a.m3u8?x=1" the end is 6, so ".m3u8" is compared
// with characters 1 to 5.
bool isPlaylist(const char *path) {
  size_t end = strcspn(path, "?#");
  auto endsWith = [&](const char *suffix) {
    size_t n = strlen(suffix);
    return end >= n && av_strncasecmp(path + end - n, suffix, n) == 0;
  };
  return endsWith(".m3u8") || endsWith(".m3u");
}

// A local playlist that names remote media.
bool playlistNamesRemote(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char line[2048];
  bool remote = false;
  while (!remote && fgets(line, sizeof line, f)) {
    for (const char *scheme : {"http://", "https://", "rtmp://", "rtsp://"})
      remote = remote || av_stristr(line, scheme) != nullptr;
  }
  fclose(f);
  return remote;
}

const char *trustedRoots() {
  const char *roots = getenv("SSL_CERT_FILE");
  return roots && *roots ? roots : "/etc/ssl/certs/ca-certificates.crt";
}

// Every file the demuxer opens (the input itself, a playlist's segments and keys) checks TLS
// certificates against the station's trusted roots: FFmpeg's own default is not to check.
int openChecked(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options) {
  // openInput stores the Input in opaque before the first open, so the hook can reach FFmpeg's own
  // open function.
  auto *in = static_cast<Input *>(s->opaque);
  AVDictionary *local = nullptr;
  // FFmpeg may pass no dictionary; a local one then carries the TLS settings and is freed below. A
  // dictionary passed in stays with its owner.
  AVDictionary **dict = options ? options : &local;
  av_dict_set(dict, "tls_verify", "1", 0);
  av_dict_set(dict, "ca_file", trustedRoots(), 0);
  int r = in->default_io_open(s, pb, url, flags, dict);
  av_dict_free(&local);
  return r;
}

// FFmpeg polls this during blocking calls; a nonzero answer makes them give up, which is how
// cancel gets load out of a stalled read.
int interrupted(void *receiver) {
  return __atomic_load_n(&static_cast<Receiver *>(receiver)->closing, __ATOMIC_ACQUIRE);
}

// Copes with an input at any stage of opening, since the FFmpeg free calls accept null pointers
// and reset them.
void closeInput(Input &in) {
  for (int i = 0; i < kMaxStreams; ++i) {
    av_bsf_free(&in.bsf[i]);
    av_packet_free(&in.filtered[i]);
  }
  av_packet_free(&in.packet);
  avformat_close_input(&in.format);
  free(in.routes);
  in.routes = nullptr;
  in.route_count = in.route_capacity = 0;
}

// Forgets the lens tracking of an input. The route table is emptied but its memory and capacity
// are kept for reuse.
void resetEmbedded(Input &in) {
  in.has_remembered = false;
  memset(&in.remembered, 0, sizeof in.remembered);
  in.counter = 0;
  in.last_time = AV_NOPTS_VALUE;
  in.route_count = 0;
}

// Prepares the bitstream filter that rewrites length-prefixed NAL units with start codes and puts
// the parameter sets in the stream. On failure, whatever was allocated stays in the Input for
// closeInput to free.
bool makeFilter(Input &in, int index, AVStream *st) {
  const char *name = st->codecpar->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
  const AVBitStreamFilter *filter = av_bsf_get_by_name(name);
  if (!filter) {
    fprintf(stderr, "找不到 BSF: %s\n", name);
    return false;
  }
  int r = av_bsf_alloc(filter, &in.bsf[index]);
  if (r < 0) {
    fprintf(stderr, "分配 BSF 失败: %s\n", errorText(r).c_str());
    return false;
  }
  r = avcodec_parameters_copy(in.bsf[index]->par_in, st->codecpar);
  if (r < 0) {
    fprintf(stderr, "复制参数到 BSF 失败: %s\n", errorText(r).c_str());
    return false;
  }
  // Must be set before av_bsf_init, which works out the output time base from it.
  in.bsf[index]->time_base_in = st->time_base;
  r = av_bsf_init(in.bsf[index]);
  if (r < 0) {
    fprintf(stderr, "初始化 BSF 失败: %s\n", errorText(r).c_str());
    return false;
  }
  in.filtered[index] = av_packet_alloc();
  if (!in.filtered[index]) {
    fprintf(stderr, "分配 BSF 失败: %s\n", errorText(AVERROR(ENOMEM)).c_str());
    return false;
  }
  printf("✓ 成功初始化 BSF: %s\n", name);
  if (st->codecpar->extradata_size > 0) printf("  extradata 大小: %d 字节\n", st->codecpar->extradata_size);
  return true;
}

// The streams of an opened input: false when it has no usable video.
bool chooseStreams(Input &in) {
  // Routes count the accepted video streams from 1, so skipped streams leave no gap in the
  // numbering.
  int nextRoute = 1;
  for (unsigned i = 0; i < in.format->nb_streams; ++i) {
    AVStream *st = in.format->streams[i];
    AVCodecParameters *par = st->codecpar;
    const char *codec = avcodec_get_name(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // An attached picture is cover art that FFmpeg exposes as a video stream, so it must not
      // count as a playable track.
      bool playable = !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && par->width > 0 && par->height > 0 &&
                      (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC ||
                       par->codec_id == AV_CODEC_ID_MJPEG);
      if (!playable) {
        printf("跳过不可直接播放的视频流 [%d]: 编码=%s, 分辨率=%dx%d, disposition=0x%x\n", int(i), codec, par->width,
               par->height, unsigned(st->disposition));
        continue;
      }
      // The stream index itself is limited too, because route, bsf and filtered are arrays indexed
      // by it.
      if (i >= unsigned(kMaxStreams) || in.video_count >= kMaxVideo || in.usable_count >= kMaxStreams) {
        printf("跳过超出标准媒体 source 容量的视频流 [%d]\n", int(i));
        continue;
      }
      printf("找到视频流 [%d]: 编码=%s, 分辨率=%dx%d, 帧率=%.2f\n", int(i), codec, par->width, par->height,
             av_q2d(st->avg_frame_rate));
      in.route[i] = nextRoute++;
      // MJPEG packets are whole JPEG images and need no filter. For the other codecs a filter
      // failure rejects the whole input, not just the stream.
      if (par->codec_id != AV_CODEC_ID_MJPEG && !makeFilter(in, int(i), st)) {
        printf("初始化视频 BSF 失败 id:%d\n", int(i));
        return false;
      }
      in.usable[in.usable_count++] = int(i);
      in.video_count++;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      printf("找到音频流 [%d]: 编码=%s, 采样率=%d, 声道=%d\n", int(i), codec, par->sample_rate,
             par->ch_layout.nb_channels);
      // The first audio stream that fits is kept and later ones are ignored; an input without
      // audio is still accepted.
      if (in.audio_index >= 0) continue;
      if (in.usable_count >= kMaxStreams || i >= unsigned(kMaxStreams)) {
        printf("跳过超出标准媒体 source 容量的音频流 [%d]\n", int(i));
        continue;
      }
      in.audio_index = int(i);
      in.usable[in.usable_count++] = int(i);
    }
  }
  if (in.video_count == 0) {
    fprintf(stderr, "err: 未找到视频流\n");
    return false;
  }
  if (in.audio_index < 0) printf("警告: 未找到音频流\n");
  return true;
}

// Opens one path into a fresh Input. When it returns false the Input may be half filled, and the
// caller must pass it to closeInput.
bool openInput(Receiver *receiver, Input &in, const char *path) {
  av_strlcpy(in.path, path, sizeof in.path);
  in.audio_index = -1;
  for (int &o : in.out_stream) o = -1;
  in.last_time = AV_NOPTS_VALUE;
  bool playlist = isPlaylist(path);
  // A local playlist of remote segments counts as remote, so it gets the reconnect options and
  // takes part in the cache.
  in.remote = isRemote(path) || (playlist && playlistNamesRemote(path));
  AVDictionary *options = nullptr;
  // Missing presentation times are generated, decoding times are ignored where a presentation time
  // exists, and corrupt packets are dropped by the demuxer.
  av_dict_set(&options, "fflags", "+genpts+igndts+discardcorrupt", 0);
  av_dict_set(&options, "max_delay", "5000000", 0);
  av_dict_set(&options, "strict", "-2", 0);
  // In microseconds, so 10 seconds.
  av_dict_set(&options, "timeout", "10000000", 0);
  if (playlist) {
    // A playlist fetched from the network must not pull local files into the cache.
    av_dict_set(&options, "protocol_whitelist",
                isRemote(path) ? "http,https,tcp,tls,crypto,data" : "file,http,https,tcp,tls,crypto,data", 0);
  }
  if (in.remote) {
    av_dict_set(&options, "stimeout", "10000000", 0);
    av_dict_set(&options, "reconnect", "1", 0);
    av_dict_set(&options, "reconnect_streamed", "1", 0);
    av_dict_set(&options, "reconnect_delay_max", "5", 0);
  }
  // Allocated by hand so that the open hook and the interrupt callback are in place before
  // avformat_open_input opens its first file.
  in.format = avformat_alloc_context();
  if (!in.format) {
    av_dict_free(&options);
    return false;
  }
  in.default_io_open = in.format->io_open;
  in.format->io_open = openChecked;
  // FFmpeg keeps this address, so the Input must not move while it is open; it sits in the
  // Receiver's own array.
  in.format->opaque = &in;
  in.format->interrupt_callback = AVIOInterruptCB{interrupted, receiver};
  int r = avformat_open_input(&in.format, path, nullptr, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike. On failure FFmpeg has already freed the context and set in.format
  // to null.
  av_dict_free(&options);
  if (r < 0) {
    SOURCE_LOG(ZR_LOG_LEVEL_ERROR, "SOURCE", kUnit, "app_source_ffmpeg_open_input",
               "ffmpeg input open failed sourceKind=%s code=%d error=%s", in.remote ? "remote" : "local", r,
               errorText(r).c_str());
    return false;
  }
  r = avformat_find_stream_info(in.format, nullptr);
  if (r < 0) {
    fprintf(stderr, "✗ 无法获取流信息: %s\n", errorText(r).c_str());
    return false;
  }
  // FFmpeg counts in microseconds: 12,500,000 becomes 12.5 seconds. An unknown duration is stored
  // as 0.
  in.duration = in.format->duration != AV_NOPTS_VALUE ? double(in.format->duration) / AV_TIME_BASE : 0;
  if (!chooseStreams(in)) return false;
  in.packet = av_packet_alloc();
  return in.packet != nullptr;
}

// Ends the stream for good: -1 for a complete read, -2 for a failure. Progress is forced to 100
// for a complete read alone, so a cut one does not look finished.
int finish(Receiver *r, int result, uint64_t *progress, app_source_frame **out) {
  r->ended = true;
  app_source_file_mark_ended(r->store);
  if (out) *out = nullptr;
  if (result == -1 && progress) *progress = 100;
  return result;
}

// Whole percent, rounded down: position 30 of 120 seconds gives 25. With no known duration it
// stays 0 until finish.
uint64_t currentProgress(const Receiver *r) {
  if (r->max_duration <= 0 || r->position <= 0) return 0;
  double p = r->position / r->max_duration * 100.0;
  return p >= 100.0 ? 100 : uint64_t(p);
}

// The record's payload buffer holds at least `size` bytes.
bool reserve(Receiver *r, uint32_t size) {
  // Growing frees the old buffer first, so the previous payload is lost. A size of 0 still
  // allocates one byte, so data is not null for an empty record.
  if (r->record.capacity >= size && r->record.data) return true;
  free(r->record.data);
  r->record.data = static_cast<uint8_t *>(malloc(size ? size : 1));
  r->record.capacity = r->record.data ? size : 0;
  if (!r->record.data) fprintf(stderr, "内存分配失败 size: %u\n", size);
  return r->record.data != nullptr;
}

// Packet time in ms (presentation, else decoding), else the stream's running synthetic time.
int64_t packetMs(Input &in, const AVPacket *p, AVStream *st) {
  int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  if (t != AV_NOPTS_VALUE) return av_rescale_q(t, st->time_base, AVRational{1, 1000});
  // Without any time the stream's own counter is returned and then moved on by one packet's
  // length.
  int i = p->stream_index;
  int64_t ms = in.next_synth_ms[i];
  int64_t step;
  if (p->duration > 0) {
    step = av_rescale_q(p->duration, st->time_base, AVRational{1, 1000});
  } else if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    // With no known frame rate 15 per second is assumed, a step of 1000 / 15, rounded to 67 ms.
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{15, 1};
    step = av_rescale_q(1, av_inv_q(rate), AVRational{1, 1000});
  } else {
    int samples = st->codecpar->frame_size > 0 ? st->codecpar->frame_size : 1024;
    int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : 48000;
    // With the fallback values this is 1024 * 1000 / 48000, cut to 21 ms.
    step = int64_t(samples) * 1000 / rate;
  }
  // Moves on by at least 1 ms, so two packets without times do not share one.
  in.next_synth_ms[i] = ms + (step > 0 ? step : 1);
  return ms;
}

void stampTime(Receiver *r, app_source_frame_head &h, int64_t ms) {
  r->record.time_ms = ms;
  h.timestamp = uint32_t(uint64_t(ms));
  h.timestamp_ms = uint16_t(ms % 1000);
  r->position = double(ms) / 1000.0;
}

// ---- Embedded camera headers (multi-lens mode) ----

bool headerAt(const uint8_t *p, app_source_frame_head *h) {
  // The caller guarantees APP_SOURCE_HEAD_SIZE readable bytes. The start code alone could turn up
  // by chance inside compressed data, so the length and the type must be plausible as well.
  if (app_source_read_u32(p) != APP_SOURCE_START_CODE) return false;
  app_source_head_decode(p, h);
  int kind = app_source_type_kind(h->type);
  return h->len >= 1 && h->len <= kMaxEmbeddedLen && (kind == APP_SOURCE_KIND_VIDEO || kind == APP_SOURCE_KIND_AUDIO);
}

bool videoHeaderAt(const uint8_t *p, app_source_frame_head *h) {
  return headerAt(p, h) && app_source_type_kind(h->type) == APP_SOURCE_KIND_VIDEO;
}

// What strip found in one packet; offset and size are relative to the packet's first byte.
struct Stripped {
  int offset = 0, size = 0;  // what the packet keeps
  bool applied = false;
  app_source_frame_head header = {};
  bool revealed = false;  // the packet's tail names the next packet's header
  app_source_frame_head next = {};
};

// -1 on a remembered header that does not fit the packet.
int strip(Input &in, const uint8_t *p, int n, Stripped &s) {
  // By default the packet is kept whole; a header found below narrows it. Each packet can also
  // announce the header of the next one, which is carried over in the Input.
  s.offset = 0;
  s.size = n;
  int keepEnd = n;
  app_source_frame_head h;
  // The packet starts with its own video header and holds the full payload that header promises.
  bool ownFits = n >= APP_SOURCE_HEAD_SIZE && videoHeaderAt(p, &h) && h.len <= uint32_t(n - APP_SOURCE_HEAD_SIZE);
  if (in.has_remembered) {
    // A remembered header serves one packet only, so it is used up here even when the packet's own
    // header wins.
    in.has_remembered = false;
    if (ownFits) {
      s.applied = true;
      s.header = h;
      s.offset = APP_SOURCE_HEAD_SIZE;
      s.size = int(h.len);
    } else {
      uint32_t len = in.remembered.len;
      // The announced length trims the packet: with len 960 in a packet of 1000 bytes the first
      // 960 are kept and the last 40 are searched for the next header. A length of 0 or beyond the
      // packet fails the load.
      if (len == 0 || len > uint32_t(n)) {
        fprintf(stderr, "复合云回放视频帧长度异常: len=%u packet=%d\n", len, n);
        return -1;
      }
      s.applied = true;
      s.header = in.remembered;
      s.size = int(len);
    }
    keepEnd = s.offset + s.size;
  } else {
    int first = -1;
    for (int d = 0; d + APP_SOURCE_HEAD_SIZE <= n && first < 0; ++d)
      if (headerAt(p + d, &h)) first = d;
    // With nothing remembered, the first header decides. At byte 0 it describes this packet, if
    // its payload fits; otherwise the packet is kept whole. Further in, it marks where this
    // packet's payload ends.
    if (first == 0) {
      if (ownFits) {
        s.applied = true;
        s.header = h;
        s.offset = APP_SOURCE_HEAD_SIZE;
        s.size = int(h.len);
        keepEnd = s.offset + s.size;
      }
    } else if (first > 0) {
      s.size = first;
      keepEnd = first;
    }
  }
  // Starts behind the kept payload, so picture data is not searched. The loop runs to the end, so
  // of several video headers the last one is remembered.
  for (int d = keepEnd; d + APP_SOURCE_HEAD_SIZE <= n; ++d) {
    if (videoHeaderAt(p + d, &h)) {
      s.revealed = true;
      s.next = h;
    }
  }
  if (s.revealed) {
    in.remembered = s.next;
    in.has_remembered = true;
  }
  return 0;
}

// The route of an embedded header's (version, channel); false when the table cannot grow.
bool routeOf(Input &in, const app_source_frame_head &h, size_t *route) {
  // Version and channel in one number: version 0x83 with channel 1 gives 131 * 256 + 1 = 33537.
  uint32_t key = uint32_t(h.version) * 256u + h.channel;
  for (size_t i = 0; i < in.route_count; ++i) {
    if (in.routes[i].key == key) {
      *route = in.routes[i].route;
      return true;
    }
  }
  size_t chosen = 0;
  // Channel 0 of these three versions is the main lens on route 0. Any other pair gets the lowest
  // free route from 1 up, so with 0, 1 and 2 taken the next is 3.
  if (!(h.channel == 0 && (h.version == 0x81 || h.version == 0x82 || h.version == 0x83))) {
    chosen = 1;
    for (bool used = true; used;) {
      used = false;
      for (size_t i = 0; i < in.route_count && !used; ++i) used = in.routes[i].route == chosen;
      if (used) ++chosen;
    }
  }
  if (in.route_count == in.route_capacity) {
    size_t capacity = in.route_capacity ? in.route_capacity * 2 : 4;
    auto *grown = static_cast<RouteEntry *>(realloc(in.routes, capacity * sizeof(RouteEntry)));
    // When realloc fails the old table is still valid and owned by the Input, so it is left for
    // closeInput.
    if (!grown) {
      fprintf(stderr, "扩展云回放多目通道映射失败: count=%zu\n", in.route_count);
      return false;
    }
    in.routes = grown;
    in.route_capacity = capacity;
  }
  in.routes[in.route_count++] = RouteEntry{key, chosen};
  printf("云回放多目通道映射: version=%u channel=%u -> route=%zu\n", unsigned(h.version), unsigned(h.channel), chosen);
  *route = chosen;
  return true;
}

// The route of a packet without a header of its own, by counting packets (lenses alternate).
size_t countedRoute(Input &in, const AVPacket *p, AVStream *st, int count) {
  // Decoding time comes first because it rises from packet to packet, while presentation time can
  // jump back when frames are reordered.
  int64_t t = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
  int64_t duration = p->duration;
  if (duration <= 0 && st->avg_frame_rate.num > 0)
    duration = av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
  if (t != AV_NOPTS_VALUE && in.last_time != AV_NOPTS_VALUE && duration > 0) {
    int64_t gap = t - in.last_time;
    if (gap > duration + duration / 2) {
      // Lost packets must still be counted, or the lenses would swap. With duration 40 and a gap
      // of 120, (120 + 20) / 40 - 1 = 2 packets are skipped over; a result above 118 is ignored as
      // a jump in time.
      int64_t skipped = (gap + duration / 2) / duration - 1;
      if (skipped >= 1 && skipped <= 118) in.counter += skipped;
    }
  }
  if (t != AV_NOPTS_VALUE) in.last_time = t;
  size_t route = size_t(in.counter % count);
  // Routes 0 and 1 are exchanged: with three lenses the packets go to 1, 0, 2 and then 1 again.
  if (route <= 1) route = 1 - route;
  in.counter++;
  return route;
}

// ---- load ----

int endFailed(Receiver *r, uint64_t *progress, app_source_frame **out) { return finish(r, -2, progress, out); }

// On success *result is either the packet itself or the stream's filtered packet. Neither belongs
// to the caller, and the filtered one is overwritten by the stream's next video packet.
int filterVideo(Input &in, AVPacket *packet, AVPacket **result) {
  int i = packet->stream_index;
  if (!in.bsf[i]) {
    *result = packet;
    return 0;
  }
  // Sending hands the packet's reference over to the filter, but the caller still needs the
  // original for the cache, so a clone is sent.
  AVPacket *copy = av_packet_clone(packet);
  if (!copy) {
    fprintf(stderr, "BSF 过滤失败: %s\n", errorText(AVERROR(ENOMEM)).c_str());
    return -1;
  }
  int r = av_bsf_send_packet(in.bsf[i], copy);
  av_packet_free(&copy);
  if (r < 0) {
    fprintf(stderr, "发送包到 BSF 失败: %s\n", errorText(r).c_str());
    fprintf(stderr, "BSF 过滤失败: %s\n", errorText(r).c_str());
    return -1;
  }
  AVPacket *f = in.filtered[i];
  av_packet_unref(f);
  // One packet in must give one packet out; even EAGAIN, the filter asking for more input, counts
  // as a failure.
  r = av_bsf_receive_packet(in.bsf[i], f);
  if (r < 0) {
    if (r != AVERROR(EAGAIN)) fprintf(stderr, "从 BSF 接收包失败: %s\n", errorText(r).c_str());
    fprintf(stderr, "BSF 过滤失败: %s\n", errorText(r).c_str());
    return -1;
  }
  // Times the filter left unset are taken from the original, so packetMs does not fall back to
  // synthetic time needlessly.
  if (f->pts == AV_NOPTS_VALUE) f->pts = packet->pts;
  if (f->dts == AV_NOPTS_VALUE) f->dts = packet->dts;
  if (f->duration <= 0) f->duration = packet->duration;
  f->stream_index = packet->stream_index;
  *result = f;
  return 0;
}

// Frees the packet on every way out of loadVideo, the failures included.
struct PacketRef {
  AVPacket *p = av_packet_alloc();
  ~PacketRef() { av_packet_free(&p); }
};

// Turns one video packet into r->record: in lens mode it first strips embedded headers and picks a
// route, then it filters, fills the header, copies the payload and feeds the cache. Returns 1, or
// -2 once the stream has been ended.
int loadVideo(Receiver *r, Input &in, int inputIndex, AVPacket *packet, uint64_t *progress, app_source_frame **out) {
  AVStream *st = in.format->streams[packet->stream_index];
  app_source_frame_head &h = r->record.head;
  bool lenses = multiLens(r);
  PacketRef stripped;
  AVPacket *source = packet;
  Stripped s;
  size_t route = 0;
  if (lenses) {
    // A second reference to the same bytes: its data pointer and size can be narrowed while the
    // original packet keeps its full extent for the cache.
    if (!stripped.p || av_packet_ref(stripped.p, packet) < 0) {
      fprintf(stderr, "复制云回放多轨缓存包失败: %s\n", errorText(AVERROR(ENOMEM)).c_str());
      return endFailed(r, progress, out);
    }
    if (strip(in, packet->data, packet->size, s) < 0) {
      fprintf(stderr, "剥离云回放内嵌帧头失败: %s\n", errorText(AVERROR_INVALIDDATA).c_str());
      return endFailed(r, progress, out);
    }
    stripped.p->data += s.offset;
    stripped.p->size = s.size;
    source = stripped.p;
    // A header of the packet's own decides the route. A packet that merely announces the next
    // header stays on route 0 and does not move the packet counter.
    if (s.applied) {
      if (!routeOf(in, s.header, &route)) {
        fprintf(stderr, "解析云回放多目通道失败\n");
        return endFailed(r, progress, out);
      }
    } else if (!s.revealed) {
      route = countedRoute(in, packet, st, r->interleaved);
    }
  }
  AVPacket *f = nullptr;
  if (filterVideo(in, source, &f) < 0) return endFailed(r, progress, out);
  bool hevc = st->codecpar->codec_id == AV_CODEC_ID_HEVC;
  // Apart from JPEG, 0 is an H.264 key frame and 1 another H.264 frame; HEVC adds 16, giving 16
  // and 17.
  if (st->codecpar->codec_id == AV_CODEC_ID_MJPEG)
    h.type = APP_SOURCE_TYPE_JPEG;
  else
    h.type = uint8_t(((f->flags & AV_PKT_FLAG_KEY) ? 0 : 1) + (hevc ? 16 : 0));
  if (lenses && s.applied) h.type = s.header.type;
  h.len = uint32_t(f->size);
  h.reserved30 = 0;
  // Whole frames per second: 30000/1001 becomes 29, and an unknown rate becomes 0.
  h.frame_rate = uint16_t(st->avg_frame_rate.den > 0 ? st->avg_frame_rate.num / st->avg_frame_rate.den : 0);
  if (lenses) {
    h.channel = route < 256 ? uint8_t(route) : 0;
    // Route 2 gives version 0x85; from route 8 on the version falls back to 0x83.
    h.version = uint8_t(route < 8 ? 0x83 + route : 0x83);
    // The track's rate covers the lenses together, so it is divided: 45 with three lenses gives 15
    // each, and at least 1. A rate from an embedded header describes one lens and goes first.
    int rate = h.frame_rate;
    if (s.applied && s.header.frame_rate >= 1)
      h.frame_rate = s.header.frame_rate;
    else if (s.revealed && s.next.frame_rate >= 1)
      h.frame_rate = s.next.frame_rate;
    else
      h.frame_rate = uint16_t(rate < r->interleaved ? 1 : rate / r->interleaved);
  } else if (r->input_count == 1) {
    // Routes start at 1, so the first video stream becomes version 0x83 channel 0 and the second
    // 0x84 channel 1.
    int id = in.route[packet->stream_index];
    h.version = uint8_t(id > 8 ? 0x83 : 0x82 + id);
    h.channel = uint8_t(id - 1);
  } else {
    // With several inputs each one stands for a channel: input 1 has layout 0x84 and so channel 1.
    // Create assigns layouts from index 1 on, which is why input 0 gets its channel directly.
    h.version = in.layout;
    h.channel = uint8_t(inputIndex == 0 ? 0 : in.layout - 0x83);
  }
  stampTime(r, h, packetMs(in, f, st));
  if (!reserve(r, h.len)) return endFailed(r, progress, out);
  if (h.len) memcpy(r->record.data, f->data, h.len);
  // The cache gets packets from before the filter. The stripped one goes in when lenses are
  // written as separate tracks; otherwise the original does, embedded headers included.
  AVPacket *forCache = lenses && r->multi_track ? source : packet;
  if (r->out && cacheWrite(r, &in, forCache, true, route, h) < 0) return endFailed(r, progress, out);
  return 1;
}

// A negative result is the ADTS type negated, telling loadAudio that the AAC packet is raw and
// needs a header.
int audioType(const AVCodecParameters *par, const AVPacket *p) {
  bool at16k = par->sample_rate == 16000;
  switch (par->codec_id) {
    case AV_CODEC_ID_PCM_MULAW:
      return at16k ? APP_SOURCE_TYPE_ULAW_16K : APP_SOURCE_TYPE_ULAW;
    case AV_CODEC_ID_PCM_ALAW:
      return at16k ? APP_SOURCE_TYPE_ALAW_16K : APP_SOURCE_TYPE_ALAW;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U8:
      return APP_SOURCE_TYPE_PCM;
    case AV_CODEC_ID_AAC:
      // The ADTS sync word is twelve set bits: 0xFF and then a byte such as 0xF1, whose upper half
      // is 0xF.
      if (p->size >= 7 && p->data[0] == 0xFF && (p->data[1] & 0xF0) == 0xF0)
        return at16k ? APP_SOURCE_TYPE_AAC_16K : APP_SOURCE_TYPE_AAC_ADTS;
      return -APP_SOURCE_TYPE_AAC_ADTS;  // raw: an ADTS header goes in front
    default:
      return APP_SOURCE_TYPE_ADPCM;
  }
}

// Turns one audio packet into r->record, with an ADTS header in front of raw AAC, and returns 1,
// or -2 once the stream has been ended.
int loadAudio(Receiver *r, Input &in, AVPacket *packet, uint64_t *progress, app_source_frame **out) {
  AVStream *st = in.format->streams[packet->stream_index];
  const AVCodecParameters *par = st->codecpar;
  app_source_frame_head &h = r->record.head;
  int type = audioType(par, packet);
  uint8_t adts[7];
  int prefix = 0;
  if (type < 0) {
    type = -type;
    int rate = app_aac_rate_index(par->sample_rate) >= 0 ? par->sample_rate : 44100;  // index 4 otherwise
    // Held to 1 through 7 because the channel field of an ADTS header has three bits, and 0 there
    // would mean a layout described elsewhere.
    int channels = par->ch_layout.nb_channels < 1 ? 1 : par->ch_layout.nb_channels > 7 ? 7 : par->ch_layout.nb_channels;
    prefix = app_aac_adts_header(adts, rate, channels, packet->size) == 7 ? 7 : 0;
  }
  h.type = uint8_t(type);
  h.len = uint32_t(packet->size + prefix);
  // Audio records carry the sample rate in frame_rate and the channel count in reserved30. The
  // record is shared with video, which is why loadVideo sets reserved30 back to 0.
  h.frame_rate = uint16_t(par->sample_rate);
  h.reserved30 = uint16_t(par->ch_layout.nb_channels);
  stampTime(r, h, packetMs(in, packet, st));
  if (!reserve(r, h.len)) return endFailed(r, progress, out);
  if (prefix) memcpy(r->record.data, adts, 7);
  if (packet->size) memcpy(r->record.data + prefix, packet->data, size_t(packet->size));
  if (r->out && cacheWrite(r, &in, packet, false, 0, h) < 0) return endFailed(r, progress, out);
  av_packet_unref(packet);
  return 1;
}

bool isUsable(const Input &in, int index) {
  for (int i = 0; i < in.usable_count; ++i)
    if (in.usable[i] == index) return true;
  return false;
}

// Reads one packet from the input whose turn it is. Returns the payload length with the record in
// *out, 0 when there is nothing to hand out yet, -1 at the end and -2 on failure. The record is
// reused, so it holds good until the next load.
int load(void *kind, uint64_t *progress, uint64_t *bytes, app_source_frame **out) {
  auto *r = static_cast<Receiver *>(kind);
  if (out) *out = nullptr;
  if (r->ended || r->remaining <= 0) return -1;
  if (progress) *progress = currentProgress(r);
  if (cacheOpen(r) < 0) return endFailed(r, progress, out);
  int index = r->rotating % r->input_count;
  // Skips inputs that have ended: with three inputs, turn 1 and input 1 finished, input 2 is read.
  // remaining is above 0 here, so one is still open.
  for (int n = 0; n < r->input_count && r->inputs[index].ended; ++n) index = (index + 1) % r->input_count;
  Input &in = r->inputs[index];
  AVPacket *packet = in.packet;
  av_packet_unref(packet);
  int rc = av_read_frame(in.format, packet);
  if (rc == AVERROR_EOF) {
    in.ended = true;
    r->remaining--;
    // Other inputs still have data, so the end of this one just passes the turn on.
    if (r->remaining > 0) {
      printf("\n流结束 剩余%d\n", r->remaining);
      r->rotating = (index + 1) % r->input_count;
      return 0;
    }
    printf("\n所有流读取完毕\n");
    // The cache is completed before the end is reported; if that fails, the whole read counts as
    // failed.
    if (cacheComplete(r) < 0) return endFailed(r, progress, out);
    return finish(r, -1, progress, out);
  }
  // Unlike an end of file, a read error on one input stops the whole source, even if others could
  // go on.
  if (rc < 0) {
    in.ended = true;
    fprintf(stderr, "\n读取帧错误: %s\n", errorText(rc).c_str());
    return endFailed(r, progress, out);
  }
  // Counts what came from the demuxer, including packets dropped below.
  if (bytes) *bytes += uint64_t(packet->size);
  int si = packet->stream_index;
  if (si < 0 || unsigned(si) >= in.format->nb_streams) {
    printf("跳过非法 stream index: %d\n", si);
    av_packet_unref(packet);
    return 0;
  }
  AVMediaType type = in.format->streams[si]->codecpar->codec_type;
  // Sound comes from a single stream of a single input, picked in create; other inputs' audio
  // would otherwise be mixed into the records.
  bool chosenAudio = index == r->audio_input && si == r->audio_stream;
  if (!isUsable(in, si) || (type == AVMEDIA_TYPE_AUDIO && !chosenAudio)) {
    // The turn is not passed on for a dropped packet, so the next call reads the same input again.
    av_packet_unref(packet);
    return 0;
  }
  int result = type == AVMEDIA_TYPE_VIDEO ? loadVideo(r, in, index, packet, progress, out)
                                          : loadAudio(r, in, packet, progress, out);
  if (result != 1) return result;
  if (progress) *progress = currentProgress(r);
  r->rotating = (index + 1) % r->input_count;
  *out = &r->record;
  // The payload length: a record of no bytes is nothing to store.
  return int(r->record.head.len);
}

// Not a slot the reading needs, but without it a read blocked on a stalled server would hold
// app_source_interrupt (and the destroy after it) until the 10 s time-out and the reconnects.
void cancel(void *kind) { __atomic_store_n(&static_cast<Receiver *>(kind)->closing, 1, __ATOMIC_RELEASE); }

// Create uses it as well for a partly built receiver. It closes the inputs counted in input_count,
// so an input that failed to open must be closed before this is called.
void destroy(void *kind) {
  auto *r = static_cast<Receiver *>(kind);
  cacheDispose(r);
  for (int i = 0; i < r->input_count; ++i) closeInput(r->inputs[i]);
  app_source_file_destroy(r->store);
  free(r->record.data);
  delete r;
}

int64_t write(void *k, app_source_frame *f) { return app_source_file_write(static_cast<Receiver *>(k)->store, f); }
int64_t read(void *k, app_source_frame *f) { return app_source_file_read(static_cast<Receiver *>(k)->store, f); }
int seek(void *k, uint64_t offset) { return app_source_file_seek(static_cast<Receiver *>(k)->store, offset); }
int rewindTime(void *k, app_source_frame *f) {
  return app_source_file_rewind_time(static_cast<Receiver *>(k)->store, f);
}
void flush(void *k) { app_source_file_flush(static_cast<Receiver *>(k)->store); }
int64_t scan(void *k, app_source_file_predicate predicate, void *value) {
  return app_source_file_scan(static_cast<Receiver *>(k)->store, predicate, value);
}

}  // namespace

// Opens the paths in order. A local path that fails is left out, while a remote one that fails
// aborts the creation; null is also returned when no input is left. On these returns *ops is not
// written.
void *app_source_ffmpeg_create(const char *const *paths, int count, const char *name, app_source_ops *ops) {
  if (!paths || count < 1 || count > kMaxInputs) return nullptr;
  auto *r = new (std::nothrow) Receiver();
  if (!r) return nullptr;
  r->audio_input = r->audio_stream = r->audio_out = -1;
  r->interleaved = 1;
  r->store = app_source_file_create(nullptr);
  if (!r->store) {
    SOURCE_LOG(ZR_LOG_LEVEL_ERROR, "SOURCE", kUnit, "app_source_ffmpeg_create", "app ffmpeg create tmpFile error:%s",
               strerror(errno));
    delete r;
    return nullptr;
  }
  if (name) av_strlcpy(r->name, name, sizeof r->name);
  int remote = 0;
  for (int i = 0; i < count; ++i) {
    const char *path = paths[i] ? paths[i] : "";
    // Good inputs are packed without gaps: if the second of three local paths fails, the third
    // takes slot 1.
    Input &in = r->inputs[r->input_count];
    if (openInput(r, in, path)) {
      remote += in.remote ? 1 : 0;
      // Progress is measured against the longest input.
      r->max_duration = in.duration > r->max_duration ? in.duration : r->max_duration;
      if (r->audio_input < 0 && in.audio_index >= 0) {
        r->audio_input = r->input_count;
        r->audio_stream = in.audio_index;
      }
      r->input_count++;
      continue;
    }
    // Judged by the path alone, so a local playlist of remote media that fails is left out like a
    // local file.
    bool failedRemote = isRemote(path);
    // The same slot serves the next path, so it is released and reset to its initial state.
    closeInput(in);
    in = Input();
    if (failedRemote) {
      SOURCE_LOG(ZR_LOG_LEVEL_ERROR, "SOURCE", kUnit, "app_source_ffmpeg_create",
                 "app ffmpeg create remote stream failed, index:%d", i);
      destroy(r);
      return nullptr;
    }
  }
  if (r->input_count == 0) {
    SOURCE_LOG(ZR_LOG_LEVEL_ERROR, "SOURCE", kUnit, "app_source_ffmpeg_create", "app ffmpeg create no valid stream");
    destroy(r);
    return nullptr;
  }
  for (int i = 1; i < r->input_count; ++i) r->inputs[i].layout = uint8_t(0x83 + i);
  r->remaining = r->input_count;
  // A cache is planned when at least one remote input opened and the caller gave a name, which
  // doubles as the cache path; cache_pending holds the number of remote inputs.
  if (remote > 0 && name && *name) {
    av_strlcpy(r->cache_path, name, sizeof r->cache_path);
    r->cache_pending = remote;
  }
  *ops = app_source_ops{load, write, read, seek, rewindTime, cancel, destroy, flush, nullptr, scan};
  return r;
}

int app_source_ffmpeg_close_cache(void *kind) {
  cacheHandOver(static_cast<Receiver *>(kind));
  return 0;
}

// A count of 1 or less turns lens mode off. Remembered headers, routes and packet counts are
// thrown away, so a call in mid-stream starts the lens assignment afresh.
void app_source_ffmpeg_set_interleaved_count(void *kind, int count) {
  auto *r = static_cast<Receiver *>(kind);
  r->interleaved = count <= 0 ? 1 : count;
  for (int i = 0; i < r->input_count; ++i) resetEmbedded(r->inputs[i]);
}

// Counts the tracks found when opening, capped at kMaxVideo. A multi-lens track counts as one
// here.
int app_source_ffmpeg_video_track_count(void *kind) {
  auto *r = static_cast<Receiver *>(kind);
  int total = 0;
  for (int i = 0; i < r->input_count; ++i) total += r->inputs[i].video_count;
  return total > kMaxVideo ? kMaxVideo : total;
}
