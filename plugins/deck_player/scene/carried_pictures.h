#pragma once
// The last pictures of live bindings that were just reset, by binding name
// ("liveplay-<client>-<channel>"). The station moves a camera from one wall position to another
// by stopping its live play at the first and starting it at the second; until the new binding
// decodes its first picture (a new key frame, often at a new stream size for a larger cell) it
// shows this one, as the wall showed it, instead of its loading picture. A picture is kept a few
// seconds at most, and no longer than its client: a client handle is an address, which a later
// client (another camera) may get. Any thread; the lock is a leaf.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

struct AVFrame;

namespace deck_player {

class CarriedPictures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeep{10};

  CarriedPictures() = default;
  ~CarriedPictures();
  CarriedPictures(const CarriedPictures&) = delete;
  CarriedPictures& operator=(const CarriedPictures&) = delete;

  // Keeps `frame` (owned from now on) for `name`. A null frame (a binding reset before its first
  // picture, as on the way through a position off the wall) leaves what was kept for that name.
  void Keep(const std::string& name, AVFrame* frame, Clock::time_point now = Clock::now());
  // A new reference to the picture kept for `name` within the last kKeep (the caller frees it
  // with av_frame_free); null when there is none. It stays kept for the next binding.
  AVFrame* Last(const std::string& name, Clock::time_point now = Clock::now());
  // Frees the pictures of the names that begin with `prefix`.
  void Forget(const std::string& prefix);
  // Frees every picture kept.
  void Clear();
  size_t Size() const;

 private:
  struct Kept {
    AVFrame* frame = nullptr;
    Clock::time_point at;
  };
  void DropOldLocked(Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Kept> kept_;
};

}  // namespace deck_player
