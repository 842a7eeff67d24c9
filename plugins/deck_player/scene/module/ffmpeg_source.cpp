// "ffmpeg_source": a media file played as an async source. One worker thread per source opens the
// file, decodes the chosen video stream and (optionally) one audio stream, and hands pictures and
// sound to libobs at their presentation times scaled by the speed. It plays once (no looping) and
// answers the media calls: restart, stop, play/pause, set time, time, duration and state.
//
// Signals: "media_video_frame" with every picture handed over (its owner copies the picture on
// for a texture of its own), "media_started" with the first picture after each start or restart,
// "media_ended" at the end of the file. Its owner's slot tells it the size it draws it at
// ("tvv_draw_size"): pictures go to libobs at that size (see DrawScaler), and "tvv_shown_frame"
// answers the whole decoded picture shown (see ppcs_user_call.h).
#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "content_serial.h"
#include "draw_scaler.h"
#include "frame_convert.h"
#include "frame_hand_off.h"
#include "ppcs_user_call.h"
#include "sources.h"

namespace ppcs {
namespace {

constexpr int kFirstAudio = -1;
constexpr int kNoAudio = -2;

struct MediaSettings {
  std::string path;
  int videoIndex = -1;  // -1: the file's best video stream
  int audioIndex = kFirstAudio;
  int speedPercent = 100;
  bool seekable = true;
  bool clearOnEnd = false;
  bool restartOnActivate = false;
  bool autoPlay = true;
};

MediaSettings ReadSettings(obs_data_t* data) {
  MediaSettings m;
  m.path = obs_data_get_bool(data, "is_local_file") ? obs_data_get_string(data, "local_file")
                                                    : obs_data_get_string(data, "input");
  m.videoIndex = int(obs_data_get_int(data, "video_stream_index"));
  m.audioIndex = int(obs_data_get_int(data, "audio_stream_index"));
  m.speedPercent = int(std::clamp<long long>(obs_data_get_int(data, "speed_percent"), 1, 200));
  m.seekable = obs_data_get_bool(data, "seekable");
  m.clearOnEnd = obs_data_get_bool(data, "clear_on_media_end");
  m.restartOnActivate = obs_data_get_bool(data, "restart_on_activate");
  m.autoPlay = obs_data_get_bool(data, "auto_play");
  return m;
}

// How one play of the file ended.
enum class Outcome { kEnded, kStopped, kRestart, kQuit, kFailed };

struct MediaSource {
  explicit MediaSource(obs_source_t* source) : source(source), handOff(source) {}

  obs_source_t* const source;
  FrameHandOff handOff;
  std::thread worker;
  DrawSize drawSize;

  std::mutex shownMutex;     // a leaf
  AVFrame* shown = nullptr;  // a reference to the decoded picture shown last

  std::atomic<uint64_t> serial{0};  // pictures put into the texture (see PPCS_CONTENT_SERIAL_PROC)

  ~MediaSource() { av_frame_free(&shown); }

  std::mutex mutex;  // everything below
  std::condition_variable wake;
  MediaSettings settings;
  bool quit = false;
  uint64_t starts = 0;    // raised by every start or restart; the worker plays each new value
  uint64_t played = 0;    // the start the worker took last
  bool orphaned = false;  // destroyed from the worker's own thread: the worker frees it
  int64_t startAtMs = 0;
  bool stopRequested = false;
  int64_t seekMs = -1;
  bool paused = false;
  bool speedChanged = false;
  obs_media_state state = OBS_MEDIA_STATE_NONE;
  int64_t timeMs = 0;
  int64_t durationMs = 0;
};

// One play of the file, from open to end, on the worker thread.
class Player {
 public:
  Player(MediaSource* s, uint64_t start) : s_(s), start_(start) {}
  ~Player() {
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avformat_close_input(&format_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  Outcome Run(const MediaSettings& settings, int64_t startAtMs);

 private:
  bool Open(const MediaSettings& settings);
  AVCodecContext* OpenDecoder(int index);
  // Seeks to `ms`; frames before it are dropped.
  void SeekTo(int64_t ms);
  // Decodes what `codec` has ready; stops early on a command (answered as the outcome).
  bool Drain(AVCodecContext* codec, bool isVideo, Outcome* outcome);
  // Waits until the frame of media time `ms` is due, handling commands meanwhile.
  bool WaitUntilDue(int64_t ms, Outcome* outcome);
  // Applies the commands that came since the last look; false when the play must end.
  bool Commands(std::unique_lock<std::mutex>& lock, Outcome* outcome);
  void OutputVideo(const AVFrame* frame, int64_t ms);
  void OutputAudio(const AVFrame* frame, int64_t ms);
  int64_t FrameMs(const AVFrame* frame, int index) const;

  MediaSource* s_;
  const uint64_t start_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  AVPacket* packet_ = av_packet_alloc();
  AVFrame* frame_ = av_frame_alloc();
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  int speedPercent_ = 100;
  int64_t skipBeforeMs_ = -1;
  // Clock: media time `mediaBase_` is due at `wallBase_` (os_gettime_ns); unset until the first
  // frame after a start, seek, pause or speed change.
  bool based_ = false;
  int64_t mediaBase_ = 0;
  uint64_t wallBase_ = 0;
  bool firstPicture_ = true;
  FrameConverter converter_;
  DrawScaler scaler_;
};

AVCodecContext* Player::OpenDecoder(int index) {
  const AVCodecParameters* par = format_->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  ctx->thread_count = 2;  // a wall may play several files at once
  if (avcodec_parameters_to_context(ctx, par) < 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

bool Player::Open(const MediaSettings& settings) {
  if (!packet_ || !frame_ || settings.path.empty()) return false;
  if (avformat_open_input(&format_, settings.path.c_str(), nullptr, nullptr) < 0) return false;
  if (avformat_find_stream_info(format_, nullptr) < 0) return false;
  const int count = int(format_->nb_streams);
  auto isType = [&](int i, AVMediaType type) {
    return i >= 0 && i < count && format_->streams[i]->codecpar->codec_type == type;
  };
  videoIndex_ = isType(settings.videoIndex, AVMEDIA_TYPE_VIDEO)
                    ? settings.videoIndex
                    : av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (settings.videoIndex >= 0 && videoIndex_ != settings.videoIndex) {
    blog(LOG_WARNING, "ffmpeg_source: stream %d of %s is no video stream", settings.videoIndex, settings.path.c_str());
    return false;
  }
  audioIndex_ = -1;
  if (!obs_get_audio()) {
    // The library was started without sound (only a record player sets it up): pictures only.
  } else if (settings.audioIndex == kFirstAudio) {
    for (int i = 0; i < count && audioIndex_ < 0; ++i)
      if (isType(i, AVMEDIA_TYPE_AUDIO)) audioIndex_ = i;
  } else if (isType(settings.audioIndex, AVMEDIA_TYPE_AUDIO)) {
    audioIndex_ = settings.audioIndex;
  }
  if (videoIndex_ >= 0 && !(video_ = OpenDecoder(videoIndex_))) videoIndex_ = -1;
  if (audioIndex_ >= 0 && !(audio_ = OpenDecoder(audioIndex_))) audioIndex_ = -1;
  if (videoIndex_ < 0 && audioIndex_ < 0) return false;
  // Only the streams played are demuxed.
  for (int i = 0; i < count; ++i)
    format_->streams[i]->discard = (i == videoIndex_ || i == audioIndex_) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  std::lock_guard lock(s_->mutex);
  s_->durationMs = format_->duration > 0 ? format_->duration / 1000 : 0;
  return true;
}

int64_t Player::FrameMs(const AVFrame* frame, int index) const {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame->pts;
  if (pts == AV_NOPTS_VALUE) return based_ ? mediaBase_ : 0;
  const AVStream* st = format_->streams[index];
  if (st->start_time != AV_NOPTS_VALUE) pts -= st->start_time;
  return av_rescale_q(pts, st->time_base, AVRational{1, 1000});
}

void Player::SeekTo(int64_t ms) {
  ms = std::max<int64_t>(ms, 0);
  const int64_t offset = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
  av_seek_frame(format_, -1, offset + ms * 1000, AVSEEK_FLAG_BACKWARD);
  if (video_) avcodec_flush_buffers(video_);
  if (audio_) avcodec_flush_buffers(audio_);
  skipBeforeMs_ = ms;
  based_ = false;
  std::lock_guard lock(s_->mutex);
  s_->timeMs = ms;
}

bool Player::Commands(std::unique_lock<std::mutex>& lock, Outcome* outcome) {
  MediaSource* s = s_;
  if (s->quit) return *outcome = Outcome::kQuit, false;
  if (s->starts != start_) return *outcome = Outcome::kRestart, false;
  if (s->stopRequested) return *outcome = Outcome::kStopped, false;
  if (s->speedChanged) {
    s->speedChanged = false;
    speedPercent_ = s->settings.speedPercent;
    based_ = false;
  }
  if (s->seekMs >= 0) {
    const int64_t target = s->seekMs;
    s->seekMs = -1;
    lock.unlock();
    SeekTo(target);
    lock.lock();
    return Commands(lock, outcome);
  }
  if (s->paused) {
    s->state = OBS_MEDIA_STATE_PAUSED;
    s->wake.wait(lock,
                 [&] { return !s->paused || s->quit || s->starts != start_ || s->stopRequested || s->seekMs >= 0; });
    if (s->state == OBS_MEDIA_STATE_PAUSED) s->state = OBS_MEDIA_STATE_PLAYING;
    based_ = false;  // the clock resumes where the picture stands
    return Commands(lock, outcome);
  }
  return true;
}

bool Player::WaitUntilDue(int64_t ms, Outcome* outcome) {
  std::unique_lock lock(s_->mutex);
  for (;;) {
    if (!Commands(lock, outcome)) return false;
    if (skipBeforeMs_ >= 0) return true;  // seeking: nothing is shown before the target
    const uint64_t now = os_gettime_ns();
    if (!based_) {
      based_ = true;
      mediaBase_ = ms;
      wallBase_ = now;
      return true;
    }
    const int64_t delta = std::max<int64_t>(ms - mediaBase_, 0);
    const uint64_t due = wallBase_ + uint64_t(delta) * 1000000ull * 100 / uint64_t(speedPercent_);
    if (now >= due) return true;
    // Woken early by any command; each is looked at again above.
    s_->wake.wait_for(lock, std::chrono::nanoseconds(due - now));
  }
}

void Player::OutputVideo(const AVFrame* frame, int64_t ms) {
  ObsPicture picture;
  if (!ToObsPicture(frame, converter_, &picture)) return;
  picture.frame.timestamp = os_gettime_ns();
  scaler_.Apply(s_->drawSize.Current(), frame, picture.frame);
  s_->handOff.Output(picture.frame);
  {
    // A reference, not a copy: the decoder's buffer stays alive until the next picture.
    std::lock_guard lock(s_->shownMutex);
    if (!s_->shown) s_->shown = av_frame_alloc();
    if (s_->shown) {
      av_frame_unref(s_->shown);
      if (av_frame_ref(s_->shown, frame) < 0) av_frame_unref(s_->shown);
    }
  }
  {
    std::lock_guard lock(s_->mutex);
    s_->timeMs = ms;
  }
  if (firstPicture_) {
    firstPicture_ = false;
    obs_source_media_started(s_->source);
  }
  calldata_t data = {};
  calldata_set_ptr(&data, "source", s_->source);
  signal_handler_signal(obs_source_get_signal_handler(s_->source), "media_video_frame", &data);
  calldata_free(&data);
}

speaker_layout SpeakersOf(int channels) {
  switch (channels) {
    case 1:
      return SPEAKERS_MONO;
    case 2:
      return SPEAKERS_STEREO;
    case 3:
      return SPEAKERS_2POINT1;
    case 4:
      return SPEAKERS_4POINT0;
    case 5:
      return SPEAKERS_4POINT1;
    case 6:
      return SPEAKERS_5POINT1;
    case 8:
      return SPEAKERS_7POINT1;
    default:
      return SPEAKERS_UNKNOWN;
  }
}

audio_format AudioFormatOf(int format) {
  switch (format) {
    case AV_SAMPLE_FMT_U8:
      return AUDIO_FORMAT_U8BIT;
    case AV_SAMPLE_FMT_S16:
      return AUDIO_FORMAT_16BIT;
    case AV_SAMPLE_FMT_S32:
      return AUDIO_FORMAT_32BIT;
    case AV_SAMPLE_FMT_FLT:
      return AUDIO_FORMAT_FLOAT;
    case AV_SAMPLE_FMT_U8P:
      return AUDIO_FORMAT_U8BIT_PLANAR;
    case AV_SAMPLE_FMT_S16P:
      return AUDIO_FORMAT_16BIT_PLANAR;
    case AV_SAMPLE_FMT_S32P:
      return AUDIO_FORMAT_32BIT_PLANAR;
    case AV_SAMPLE_FMT_FLTP:
      return AUDIO_FORMAT_FLOAT_PLANAR;
    default:
      return AUDIO_FORMAT_UNKNOWN;
  }
}

void Player::OutputAudio(const AVFrame* frame, int64_t ms) {
  const speaker_layout speakers = SpeakersOf(frame->ch_layout.nb_channels);
  const audio_format format = AudioFormatOf(frame->format);
  if (speakers == SPEAKERS_UNKNOWN || format == AUDIO_FORMAT_UNKNOWN || frame->sample_rate <= 0) return;
  obs_source_audio a{};
  for (int p = 0; p < MAX_AV_PLANES && frame->data[p]; ++p) a.data[p] = frame->data[p];
  a.frames = uint32_t(frame->nb_samples);
  a.speakers = speakers;
  a.format = format;
  // Another speed plays the samples faster or slower (the pitch follows), in step with the
  // pictures.
  a.samples_per_sec = uint32_t(int64_t(frame->sample_rate) * speedPercent_ / 100);
  a.timestamp = os_gettime_ns();
  obs_source_output_audio(s_->source, &a);
  if (videoIndex_ < 0) {
    std::lock_guard lock(s_->mutex);
    s_->timeMs = ms;
  }
}

bool Player::Drain(AVCodecContext* codec, bool isVideo, Outcome* outcome) {
  const int index = isVideo ? videoIndex_ : audioIndex_;
  while (avcodec_receive_frame(codec, frame_) >= 0) {
    const int64_t ms = FrameMs(frame_, index);
    if (skipBeforeMs_ >= 0) {
      // After a seek: frames before the target are decoded but not shown; the first one at or
      // past it (of the stream that leads the clock) ends the skip.
      if (ms < skipBeforeMs_) {
        av_frame_unref(frame_);
        continue;
      }
      if (isVideo || videoIndex_ < 0)
        skipBeforeMs_ = -1;
      else {
        av_frame_unref(frame_);
        continue;
      }
    }
    if (!WaitUntilDue(ms, outcome)) {
      av_frame_unref(frame_);
      return false;
    }
    if (skipBeforeMs_ < 0) {
      if (isVideo)
        OutputVideo(frame_, ms);
      else
        OutputAudio(frame_, ms);
    }
    av_frame_unref(frame_);
  }
  return true;
}

Outcome Player::Run(const MediaSettings& settings, int64_t startAtMs) {
  speedPercent_ = settings.speedPercent;
  if (!Open(settings)) {
    blog(LOG_WARNING, "ffmpeg_source: cannot play %s", settings.path.c_str());
    return Outcome::kFailed;
  }
  {
    std::lock_guard lock(s_->mutex);
    s_->state = OBS_MEDIA_STATE_PLAYING;
  }
  if (startAtMs > 0) SeekTo(startAtMs);
  Outcome outcome = Outcome::kEnded;
  bool more = true;
  while (more) {
    const int r = av_read_frame(format_, packet_);
    if (r < 0) {
      // End of the file (a read error ends it as well): what the decoders hold is still shown.
      for (AVCodecContext* c : {video_, audio_}) {
        if (!c) continue;
        avcodec_send_packet(c, nullptr);
        if (!Drain(c, c == video_, &outcome)) return outcome;
      }
      break;
    }
    AVCodecContext* c = packet_->stream_index == videoIndex_   ? video_
                        : packet_->stream_index == audioIndex_ ? audio_
                                                               : nullptr;
    if (c) {
      avcodec_send_packet(c, packet_);
      more = Drain(c, c == video_, &outcome);
    }
    av_packet_unref(packet_);
    if (!more) return outcome;
    std::unique_lock lock(s_->mutex);
    if (!Commands(lock, &outcome)) return outcome;
  }
  return Outcome::kEnded;
}

// Nothing shown any more.
void ClearPicture(MediaSource* s) {
  s->handOff.Clear();
  std::lock_guard lock(s->shownMutex);
  if (s->shown) av_frame_unref(s->shown);
}

void ShownFrameProc(void* data, calldata_t* cd) {
  auto* s = static_cast<MediaSource*>(data);
  AVFrame* out = nullptr;
  {
    std::lock_guard lock(s->shownMutex);
    if (s->shown && s->shown->buf[0]) out = av_frame_clone(s->shown);
  }
  if (out) TagColourMatrix(out);
  calldata_set_ptr(cd, "frame", out);
}

void ContentSerialProc(void* data, calldata_t* cd) {
  calldata_set_int(cd, "serial", (long long)static_cast<MediaSource*>(data)->serial.load());
}

void WorkerLoop(MediaSource* s) {
  std::unique_lock lock(s->mutex);
  uint64_t& played = s->played;
  while (true) {
    s->wake.wait(lock, [&] { return s->quit || s->starts != played; });
    if (s->quit) return;
    played = s->starts;
    const MediaSettings settings = s->settings;
    // A time set after the start request is where this play begins.
    const int64_t at = s->seekMs >= 0 ? s->seekMs : s->startAtMs;
    s->startAtMs = 0;
    s->stopRequested = false;
    s->seekMs = -1;
    s->speedChanged = false;
    s->timeMs = at;
    s->state = OBS_MEDIA_STATE_OPENING;
    lock.unlock();
    Outcome outcome;
    {
      Player player(s, played);
      outcome = player.Run(settings, at);
    }
    lock.lock();
    switch (outcome) {
      case Outcome::kQuit:
        return;
      case Outcome::kRestart:
        break;
      case Outcome::kFailed:
        s->state = OBS_MEDIA_STATE_ERROR;
        break;
      case Outcome::kStopped:
        s->state = OBS_MEDIA_STATE_STOPPED;
        s->timeMs = 0;
        lock.unlock();
        ClearPicture(s);
        lock.lock();
        break;
      case Outcome::kEnded: {
        if (s->starts != played) break;  // restarted while ending: play again, no end
        s->state = OBS_MEDIA_STATE_ENDED;
        const bool clear = s->settings.clearOnEnd;
        lock.unlock();
        if (clear) ClearPicture(s);
        obs_source_media_ended(s->source);
        lock.lock();
        break;
      }
    }
  }
}

// Starts (or restarts) playing at `ms`. Caller holds the mutex.
void StartLocked(MediaSource* s, int64_t ms) {
  s->startAtMs = std::max<int64_t>(ms, 0);
  s->seekMs = -1;  // a start supersedes earlier seeks
  s->paused = false;
  ++s->starts;
  s->wake.notify_all();
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  auto* s = new MediaSource(source);
  signal_handler_add(obs_source_get_signal_handler(source), "void media_video_frame(ptr source)");
  AddDrawSizeProc(source, &s->drawSize);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_SHOWN_FRAME_PROC_DECL, ShownFrameProc, s);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_CONTENT_SERIAL_PROC_DECL, ContentSerialProc, s);
  s->settings = ReadSettings(settings);
  s->worker = std::thread([s] {
    WorkerLoop(s);
    bool orphaned;
    {
      std::lock_guard lock(s->mutex);
      orphaned = s->orphaned;
    }
    if (orphaned) delete s;
  });
  if (s->settings.autoPlay) {
    std::lock_guard lock(s->mutex);
    StartLocked(s, 0);
  }
  return s;
}

void Destroy(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  const bool own = s->worker.get_id() == std::this_thread::get_id();
  {
    std::lock_guard lock(s->mutex);
    s->quit = true;
    s->orphaned = own;
    s->wake.notify_all();
  }
  if (own) {
    // Released from one of its own signals: the worker sees `quit`, leaves and frees it.
    s->worker.detach();
    return;
  }
  s->worker.join();
  delete s;
}

void Update(void* data, obs_data_t* settings) {
  auto* s = static_cast<MediaSource*>(data);
  const MediaSettings next = ReadSettings(settings);
  std::lock_guard lock(s->mutex);
  const bool sameMedia = next.path == s->settings.path && next.videoIndex == s->settings.videoIndex &&
                         next.audioIndex == s->settings.audioIndex;
  if (next.speedPercent != s->settings.speedPercent) s->speedChanged = true;
  s->settings = next;
  s->wake.notify_all();
  const bool playing =
      s->state == OBS_MEDIA_STATE_PLAYING || s->state == OBS_MEDIA_STATE_PAUSED || s->state == OBS_MEDIA_STATE_OPENING;
  if (!sameMedia && playing) StartLocked(s, 0);
}

void GetDefaults(obs_data_t* settings) {
  obs_data_set_default_bool(settings, "is_local_file", true);
  obs_data_set_default_bool(settings, "seekable", true);
  obs_data_set_default_bool(settings, "auto_play", true);
  obs_data_set_default_int(settings, "speed_percent", 100);
  obs_data_set_default_int(settings, "video_stream_index", -1);
  obs_data_set_default_int(settings, "audio_stream_index", kFirstAudio);
}

// The newest picture goes into the texture at the tick, so that the serial tells when it changed:
// a paused or ended file changes nothing, and its scene is not drawn again.
void Tick(void* data, float) {
  auto* s = static_cast<MediaSource*>(data);
  if (ShowPickedPicture(s->source)) s->serial.fetch_add(1, std::memory_order_release);
  if (s->handOff.Tick()) s->serial.fetch_add(1, std::memory_order_release);  // hidden at once
}

void Activate(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  if (s->settings.restartOnActivate) StartLocked(s, 0);
}

void PlayPause(void* data, bool pause) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  if (!pause &&
      (s->state == OBS_MEDIA_STATE_NONE || s->state == OBS_MEDIA_STATE_STOPPED || s->state == OBS_MEDIA_STATE_ENDED)) {
    StartLocked(s, 0);
    return;
  }
  s->paused = pause;
  s->wake.notify_all();
}

void Restart(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  StartLocked(s, 0);
}

void Stop(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  s->stopRequested = true;
  s->paused = false;
  s->wake.notify_all();
}

void SetTime(void* data, int64_t ms) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  if (!s->settings.seekable) return;
  ms = std::max<int64_t>(ms, 0);
  s->timeMs = ms;  // the position reads the target at once
  switch (s->state) {
    case OBS_MEDIA_STATE_PLAYING:
    case OBS_MEDIA_STATE_PAUSED:
    case OBS_MEDIA_STATE_BUFFERING:
    case OBS_MEDIA_STATE_OPENING:
      s->seekMs = ms;
      s->wake.notify_all();
      break;
    case OBS_MEDIA_STATE_ENDED:
      StartLocked(s, ms);  // an ended file plays again from there
      break;
    default:
      // Not started yet: where the start asked for (or the next one) begins.
      s->startAtMs = ms;
      if (s->starts != s->played) s->seekMs = ms;
      break;
  }
}

int64_t GetTime(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  return s->timeMs;
}

int64_t GetDuration(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  return s->durationMs;
}

obs_media_state GetState(void* data) {
  auto* s = static_cast<MediaSource*>(data);
  std::lock_guard lock(s->mutex);
  return s->state;
}

const char* GetName(void*) { return "Media file"; }

}  // namespace

void RegisterFfmpegSource() {
  obs_source_info info{};
  info.id = "ffmpeg_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags =
      OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE | OBS_SOURCE_CONTROLLABLE_MEDIA;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = Update;
  info.get_defaults = GetDefaults;
  info.activate = Activate;
  info.video_tick = Tick;
  info.media_play_pause = PlayPause;
  info.media_restart = Restart;
  info.media_stop = Stop;
  info.media_set_time = SetTime;
  info.media_get_time = GetTime;
  info.media_get_duration = GetDuration;
  info.media_get_state = GetState;
  obs_register_source(&info);
}

}  // namespace ppcs
