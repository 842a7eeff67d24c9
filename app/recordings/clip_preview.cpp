#include "app/recordings/clip_preview.h"

#include <QCache>
#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QThreadPool>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "sws_range.h"

namespace {

// After the key picture, this many packets at most are fed before giving up: a decoder that holds
// pictures back for reordering gives the first one within a few.
constexpr int kMostPackets = 120;
// Pictures larger than this are not decoded (no camera sends them; a broken header may claim them).
constexpr int kMostSide = 16384;

struct FormatCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFreer {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

QImage _toImage(const AVFrame* frame, QSize box) {
  if (frame->width <= 0 || frame->height <= 0 || frame->width > kMostSide || frame->height > kMostSide ||
      frame->format < 0)
    return {};
  QSize size(frame->width, frame->height);
  if (size.width() > box.width() || size.height() > box.height()) size.scale(box, Qt::KeepAspectRatio);
  size = size.expandedTo(QSize(1, 1));
  QImage image(size, QImage::Format_RGB32);
  if (image.isNull()) return {};
  // RGB32 is B, G, R, X in memory on this little-endian machine.
  // A camera that marks its video full range decodes to the full-range formats.
  const AVPixelFormat format = SwsPlainFormat(AVPixelFormat(frame->format));
  std::unique_ptr<SwsContext, ScalerFreer> scaler(sws_getContext(frame->width, frame->height, format, size.width(),
                                                                 size.height(), AV_PIX_FMT_BGRA, SWS_AREA, nullptr,
                                                                 nullptr, nullptr));
  if (!scaler) return {};
  if (SwsFullRange(frame)) SwsTakeFullRange(scaler.get());
  uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  const int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) != size.height())
    return {};
  return image;
}

QImage _firstKeyPicture(AVFormatContext* format, int stream, QSize box) {
  const AVCodecParameters* parameters = format->streams[stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (!decoder) return {};
  std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0) return {};
  codec->thread_count = 1;  // a frame-threaded decoder would hold the first picture back
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return {};
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) return {};
  bool keyFound = false;
  int fed = 0;
  int skipped = 0;
  while (av_read_frame(format, packet.get()) >= 0) {
    const bool ours = packet->stream_index == stream;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (ours && !keyFound && !key && ++skipped > kMostPackets) {
      av_packet_unref(packet.get());
      return {};
    }
    if (ours && (keyFound || key)) {
      keyFound = true;
      const int sent = avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) return {};
      const int received = avcodec_receive_frame(codec.get(), frame.get());
      if (received == 0) return _toImage(frame.get(), box);
      if (received != AVERROR(EAGAIN) || ++fed > kMostPackets) return {};
      continue;
    }
    av_packet_unref(packet.get());
  }
  if (!keyFound) return {};
  // The file ended first: what the decoder still holds.
  avcodec_send_packet(codec.get(), nullptr);
  if (avcodec_receive_frame(codec.get(), frame.get()) == 0) return _toImage(frame.get(), box);
  return {};
}

std::optional<qint64> _lengthMs(const AVFormatContext* format, int stream) {
  if (format->duration > 0) return format->duration / (AV_TIME_BASE / 1000);
  if (stream < 0) return std::nullopt;
  const AVStream* video = format->streams[stream];
  if (video->duration <= 0 || video->time_base.den <= 0) return std::nullopt;
  return av_rescale_q(video->duration, video->time_base, AVRational{1, 1000});
}

// Reading previews is light next to the conversions and the wall: two at a time are enough for a
// screen of tiles and leave the cores to the rest.
QThreadPool& _workers() {
  static QThreadPool* const pool = [] {
    auto* made = new QThreadPool;  // never destroyed: a reading may still run at exit
    made->setMaxThreadCount(2);
    return made;
  }();
  return *pool;
}

// What was read, bounded by the pictures' bytes (in KiB); and what is being read.
QCache<QString, ClipPreview>& _known() {
  static QCache<QString, ClipPreview> known(64 * 1024);
  return known;
}
struct Reading {
  QFuture<ClipPreview> future;
};
QHash<QString, std::shared_ptr<Reading>>& _reading() {
  static QHash<QString, std::shared_ptr<Reading>> reading;
  return reading;
}

}  // namespace

ClipPreview readClipPreview(const QString& path, QSize box) {
  ClipPreview preview;
  AVDictionary* options = nullptr;
  // The file alone: a crafted file may name other files or addresses to read from.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* opened = nullptr;
  const QByteArray name = "file:" + QFile::encodeName(path);
  const int status = avformat_open_input(&opened, name.constData(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return preview;
  std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  preview.lengthMs = _lengthMs(format.get(), stream);
  if (stream >= 0) preview.picture = _firstKeyPicture(format.get(), stream, box);
  return preview;
}

QSize clipPreviewBox() { return {452, 254}; }

std::optional<ClipPreview> knownClipPreview(const QString& path) {
  if (const ClipPreview* known = _known().object(path)) return *known;
  return std::nullopt;
}

QCoro::Task<ClipPreview> clipPreview(QString path) {
  if (std::optional<ClipPreview> known = knownClipPreview(path)) co_return *known;
  std::shared_ptr<Reading> reading = _reading().value(path);
  if (!reading) {
    auto promise = std::make_shared<QPromise<ClipPreview>>();
    reading = std::make_shared<Reading>(Reading{promise->future()});
    _reading().insert(path, reading);
    _workers().start([promise, path] {
      promise->start();
      promise->addResult(readClipPreview(path, clipPreviewBox()));
      promise->finish();
    });
  }
  co_await qCoro(reading->future).waitForFinished();
  const ClipPreview preview = reading->future.result();
  // The first waiter to wake keeps it; later ones find it kept.
  if (_reading().value(path) == reading) {
    _reading().remove(path);
    _known().insert(path, new ClipPreview(preview), qMax<qsizetype>(1, preview.picture.sizeInBytes() / 1024));
  }
  co_return preview;
}
