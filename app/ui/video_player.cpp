#include "app/ui/video_player.h"

#include <mpv/client.h>

#include <atomic>
#include <clocale>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ui {

namespace {

bool kitReady = false;

enum Observed : uint64_t { kTimePos = 1, kDuration, kPause, kPausedForCache, kSpeed, kEofReached };
// Replies worth reading: a failed load is the only command failure a user hears of.
constexpr uint64_t kLoadReply = 1;

QString failure(int code) {
  return QStringLiteral("The video could not be played: %1.").arg(QString::fromUtf8(mpv_error_string(code)));
}

// Ends libmpv cores off the UI thread: ending one waits for its reader, which may sit in a network
// read of a cloud clip. Ended threads are joined at the next end; those still running when the
// process ends are waited for then, while libmpv is still whole (this object is made after it).
class CoreEnder {
 public:
  static CoreEnder& instance() {
    static CoreEnder ender;
    return ender;
  }
  void end(mpv_handle* core) {
    std::lock_guard lock(mutex_);
    std::erase_if(enders_, [](Ender& e) {
      if (!e.done->load()) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    enders_.push_back({std::thread([core, done] {
                         mpv_terminate_destroy(core);
                         done->store(true);
                       }),
                       done});
  }
  ~CoreEnder() {
    for (Ender& e : enders_) e.thread.join();
  }

 private:
  struct Ender {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Ender> enders_;
};

}  // namespace

void initVideoKit() {
  // Qt applies the user's locale; libmpv parses numbers in the C locale and refuses to start
  // otherwise.
  std::setlocale(LC_NUMERIC, "C");
  kitReady = true;
}

VideoPlayer::VideoPlayer(QObject* parent) : QObject(parent) {
  if (!kitReady) initVideoKit();
  mpv_ = mpv_create();
  if (!mpv_) return;
  // A player of the station's own clips: no user configuration, scripts, key bindings, on-screen
  // display or web-page resolvers.
  static const char* const kOptions[][2] = {
      {"config", "no"},
      {"load-scripts", "no"},
      {"ytdl", "no"},
      {"osc", "no"},
      {"load-stats-overlay", "no"},
      {"load-osd-console", "no"},
      {"load-auto-profiles", "no"},
      {"terminal", "no"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
      {"osd-level", "0"},
      {"idle", "yes"},
      // At its end a clip stays on its last picture, paused, as players do; letting go of the file
      // would leave the view black.
      {"keep-open", "yes"},
      {"vo", "libmpv"},
      // Frames are drawn on the UI thread: it must never sleep there waiting for a frame's time.
      {"video-timing-offset", "0"},
      {"hwdec", "no"},
      {"gpu-hwdec-interop", "no"},
      // FFmpeg's HLS reader starts a playlist without an end near its live edge; a recording that
      // is still growing is played from its first piece.
      {"demuxer-lavf-o", "live_start_index=0"},
  };
  for (const auto& option : kOptions) mpv_set_option_string(mpv_, option[0], option[1]);
  if (mpv_initialize(mpv_) < 0) {
    mpv_destroy(mpv_);
    mpv_ = nullptr;
    return;
  }
  mpv_observe_property(mpv_, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv_, kDuration, "duration", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv_, kPause, "pause", MPV_FORMAT_FLAG);
  mpv_observe_property(mpv_, kPausedForCache, "paused-for-cache", MPV_FORMAT_FLAG);
  mpv_observe_property(mpv_, kSpeed, "speed", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv_, kEofReached, "eof-reached", MPV_FORMAT_FLAG);
  // Called on libmpv's threads: only hand the draining to this object's thread.
  mpv_set_wakeup_callback(
      mpv_,
      [](void* self) {
        QMetaObject::invokeMethod(static_cast<VideoPlayer*>(self), &VideoPlayer::drainEvents, Qt::QueuedConnection);
      },
      this);
}

VideoPlayer::~VideoPlayer() { dispose(); }

void VideoPlayer::open(const QString& address, const QMap<QString, QString>& headers, Times times) {
  if (!mpv_) {
    emit error(QStringLiteral("The video player could not be started."));
    return;
  }
  // Each header is its own list entry, so commas in values need no escaping; a line break would
  // let a value add headers of its own.
  QList<QByteArray> lines;
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    const QString line = it.key() + QStringLiteral(": ") + it.value();
    if (line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n')) || it.key().isEmpty()) {
      emit error(QStringLiteral("The video could not be played: a request header is not valid."));
      return;
    }
    lines << line.toUtf8();
  }
  std::vector<mpv_node> items(lines.size());
  for (qsizetype i = 0; i < lines.size(); ++i) {
    items[i].format = MPV_FORMAT_STRING;
    items[i].u.string = lines[i].data();
  }
  mpv_node_list list{static_cast<int>(items.size()), items.data(), nullptr};
  mpv_node fields;
  fields.format = MPV_FORMAT_NODE_ARRAY;
  fields.u.list = &list;
  // The async calls copy their arguments and run in the order given.
  mpv_set_property_async(mpv_, 0, "http-header-fields", MPV_FORMAT_NODE, &fields);
  const char* linear = times == Times::runOn ? "yes" : "auto";
  mpv_set_property_async(mpv_, 0, "demuxer-lavf-linearize-timestamps", MPV_FORMAT_STRING, &linear);
  length_ = 0;
  atEnd_ = false;
  const QByteArray target = address.toUtf8();
  const char* command[] = {"loadfile", target.constData(), "replace", nullptr};
  mpv_command_async(mpv_, kLoadReply, command);
  // Unpaused once the new file is asked for, not before: opened as the clip before ends, the core
  // may still pause at that clip's end between the two requests, and the new file would keep
  // that pause (it sat on its first picture).
  int no = 0;
  mpv_set_property_async(mpv_, 0, "pause", MPV_FORMAT_FLAG, &no);
}

void VideoPlayer::stop() {
  if (!mpv_) return;
  const char* command[] = {"stop", nullptr};
  mpv_command_async(mpv_, 0, command);
}

void VideoPlayer::playOrPause() {
  if (!mpv_) return;
  if (atEnd_ && loaded_) {
    // At the end the player would pause again at once: Play starts the clip over.
    const char* seek[] = {"seek", "0", "absolute", nullptr};
    mpv_command_async(mpv_, 0, seek);
    int no = 0;
    mpv_set_property_async(mpv_, 0, "pause", MPV_FORMAT_FLAG, &no);
    return;
  }
  const char* command[] = {"cycle", "pause", nullptr};
  mpv_command_async(mpv_, 0, command);
}

void VideoPlayer::seek(double seconds) {
  if (!mpv_ || !loaded_) return;
  const QByteArray at = QByteArray::number(qMax(0.0, seconds), 'f', 3);
  const char* command[] = {"seek", at.constData(), "absolute+exact", nullptr};
  mpv_command_async(mpv_, 0, command);
}

bool VideoPlayer::canSeekTo(double seconds) const {
  if (!mpv_ || !loaded_ || seconds < 0) return false;
  int seekable = 0;
  if (mpv_get_property(mpv_, "seekable", MPV_FORMAT_FLAG, &seekable) >= 0 && seekable) return true;
  mpv_node state;
  if (mpv_get_property(mpv_, "demuxer-cache-state", MPV_FORMAT_NODE, &state) < 0) return false;
  bool inside = false;
  const auto field = [](const mpv_node& map, const char* name) -> const mpv_node* {
    if (map.format != MPV_FORMAT_NODE_MAP) return nullptr;
    for (int i = 0; i < map.u.list->num; ++i)
      if (qstrcmp(map.u.list->keys[i], name) == 0) return &map.u.list->values[i];
    return nullptr;
  };
  const mpv_node* ranges = field(state, "seekable-ranges");
  if (ranges && ranges->format == MPV_FORMAT_NODE_ARRAY) {
    for (int i = 0; i < ranges->u.list->num && !inside; ++i) {
      const mpv_node* start = field(ranges->u.list->values[i], "start");
      const mpv_node* end = field(ranges->u.list->values[i], "end");
      inside = start && end && start->format == MPV_FORMAT_DOUBLE && end->format == MPV_FORMAT_DOUBLE &&
               seconds >= start->u.double_ && seconds <= end->u.double_;
    }
  }
  mpv_free_node_contents(&state);
  return inside;
}

void VideoPlayer::setRate(double rate) {
  if (!mpv_ || !(rate > 0)) return;
  mpv_set_property_async(mpv_, 0, "speed", MPV_FORMAT_DOUBLE, &rate);
}

void VideoPlayer::dispose() {
  if (!mpv_) return;
  emit disposing();
  mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
  // Nothing reaches this object from the core any more.
  CoreEnder::instance().end(mpv_);
  mpv_ = nullptr;
  setPlaying(false);
}

void VideoPlayer::setPlaying(bool playing) {
  if (playing == playing_) return;
  playing_ = playing;
  emit playingChanged(playing);
}

void VideoPlayer::reachEnd() {
  atEnd_ = true;
  setPlaying(false);
  // The last picture's time is one frame short of the end: a clip played to its end is at its
  // end, not a frame before it ("00:07 / 00:08").
  if (length_ > position_) {
    position_ = length_;
    emit positionChanged(position_);
  }
  emit completed();
}

void VideoPlayer::drainEvents() {
  while (mpv_) {
    mpv_event* event = mpv_wait_event(mpv_, 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    switch (event->event_id) {
      case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* p = static_cast<mpv_event_property*>(event->data);
        const bool has = p->format != MPV_FORMAT_NONE && p->data;
        switch (event->reply_userdata) {
          case kTimePos:
            // At the end the clip stays at its length, not at its last picture's time.
            if (has && !atEnd_) {
              position_ = *static_cast<double*>(p->data);
              emit positionChanged(position_);
            }
            break;
          case kDuration: {
            const double d = has ? *static_cast<double*>(p->data) : 0.0;
            if (d > 0) length_ = d;
            if (d != duration_) {
              duration_ = d;
              emit durationChanged(d);
            }
            break;
          }
          case kPause:
            paused_ = has && *static_cast<int*>(p->data);
            setPlaying(loaded_ && !paused_);
            break;
          case kPausedForCache: {
            const bool b = has && *static_cast<int*>(p->data);
            if (b != buffering_) {
              buffering_ = b;
              emit bufferingChanged(b);
            }
            break;
          }
          case kSpeed:
            if (has) rate_ = *static_cast<double*>(p->data);
            break;
          case kEofReached: {
            const bool at = has && *static_cast<int*>(p->data);
            if (at == atEnd_) break;
            atEnd_ = at;
            if (at && loaded_) {
              reachEnd();
            } else if (!at) {
              // Away from the end again (a seek back): the position is the player's once more.
              double now = 0;
              if (mpv_get_property(mpv_, "time-pos", MPV_FORMAT_DOUBLE, &now) >= 0 && now != position_) {
                position_ = now;
                emit positionChanged(position_);
              }
            }
            break;
          }
        }
        break;
      }
      case MPV_EVENT_FILE_LOADED:
        loaded_ = true;
        setPlaying(!paused_);
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        emit pictureShown();
        break;
      case MPV_EVENT_END_FILE: {
        const auto* end = static_cast<mpv_event_end_file*>(event->data);
        loaded_ = false;
        setPlaying(false);
        if (buffering_) {
          buffering_ = false;
          emit bufferingChanged(false);
        }
        // A file that could not be held at its end still completes.
        if (end->reason == MPV_END_FILE_REASON_EOF && !atEnd_) reachEnd();
        atEnd_ = false;
        if (end->reason == MPV_END_FILE_REASON_ERROR) emit error(failure(end->error));
        break;
      }
      case MPV_EVENT_COMMAND_REPLY:
        if (event->reply_userdata == kLoadReply && event->error < 0) emit error(failure(event->error));
        break;
      default:
        break;
    }
  }
}

}  // namespace ui
