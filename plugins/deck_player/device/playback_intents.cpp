// Playback intents, bindings and source authorization: which start may show pictures on a
// channel, so that overtaken starts and older stops do nothing.
#include <obs.h>

#include "qel_device_state.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/position_name.h"
#include "scene/video_layout_manager.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

namespace {

bool ValidMode(int mode) { return mode >= 0 && mode < kPlaybackModes; }
// An intent word holds the revision shifted left by one with the playing flag in bit 0: revision 7
// playing is 15, revision 7 stopped is 14. The functions below read a word of 0 as no intent
// recorded yet.
bool Playing(int64_t state) { return (state & 1) != 0; }

// The index is not checked, so callers must pass ValidMode first. The word is the start of the
// source name that ApplyPlaybackSourceAuthorization compares, so changing one breaks that match.
const char* ModeWord(int mode) {
  static const char* const kWords[] = {"liveplay", "recordplay", "cloudplay"};
  return kWords[mode];
}

}  // namespace

// Records a start on each selected channel that accepts it. Channels that refuse stay out of the
// token's mask, so a start can succeed for part of its selection; a bad mode or a revision of 0 or
// less returns before any state changes.
PlaybackIntentToken QelDevice::BeginPlaybackIntent(int mode, int64_t revision, uint64_t channelMask,
                                                   bool keepBoundRevision) {
  PlaybackIntentToken token;
  token.mode = mode;
  token.revision = revision;
  if (!ValidMode(mode) || revision <= 0) return token;
  std::lock_guard lock(s_->intentMutex);
  const int64_t generation = ++s_->intentGeneration;
  token.generation = generation;
  for (int n = 0; n < kPlaybackChannels; ++n) {
    if (!(channelMask & (uint64_t{1} << n))) continue;
    const int64_t s = s_->intentState[mode][n];
    const int64_t r = s >> 1;
    // A stop recorded at the same revision wins over a start.
    const bool accept = revision >= r && !(s != 0 && revision == r && !Playing(s));
    if (!accept) continue;
    // Keeping the old revision on a playing channel leaves its present binding current. With word
    // 11 (revision 5, playing) and a start at 8, the word stays 11; without the flag it becomes
    // 17, and the binding made for 5 is stale until CommitPlaybackBinding runs.
    const int64_t next = keepBoundRevision && Playing(s) ? r : revision;
    s_->intentState[mode][n] = next * 2 + 1;
    // The generation moves even when the revision is kept, which is what makes an earlier token
    // for this channel lose its claim.
    s_->startGeneration[mode][n] = generation;
    token.revisions[n] = next;
    token.channelMask |= uint64_t{1} << n;
  }
  return token;
}

// Returns the token's channels that nothing has overtaken. The word comparison catches a stop or
// another revision, and the generation catches a later start that left the word the same.
uint64_t QelDevice::CurrentIntentMask(const PlaybackIntentToken& token) {
  if (!ValidMode(token.mode)) return 0;
  std::lock_guard lock(s_->intentMutex);
  uint64_t mask = 0;
  for (int n = 0; n < kPlaybackChannels; ++n) {
    if (!(token.channelMask & (uint64_t{1} << n))) continue;
    if (s_->startGeneration[token.mode][n] == token.generation &&
        s_->intentState[token.mode][n] == token.revisions[n] * 2 + 1)
      mask |= uint64_t{1} << n;
  }
  return mask;
}

// One token is held per mode, so a later start replaces the earlier one. The mask is a further
// limit on what CommitPlaybackBinding may bind.
void QelDevice::StorePlaybackIntentToken(const PlaybackIntentToken& token, uint64_t mask) {
  if (!ValidMode(token.mode)) return;
  std::lock_guard lock(s_->tokenMutex);
  s_->storedToken[token.mode] = token;
  s_->storedMask[token.mode] = mask;
}

void QelDevice::CommitPlaybackBinding(int mode, int channel) {
  if (!ValidMode(mode)) return;
  // Token mutex, then the intent mutex (inside CurrentIntentMask).
  std::lock_guard lock(s_->tokenMutex);
  const PlaybackIntentToken& token = s_->storedToken[mode];
  // The claim is checked again at commit time, so a channel stopped or restarted since the token
  // was made drops out here and keeps its old binding.
  const uint64_t m = CurrentIntentMask(token) & s_->storedMask[mode] & ChannelSelection(channel);
  for (int n = 0; n < kPlaybackChannels; ++n) {
    if (!(m & (uint64_t{1} << n))) continue;
    s_->appliedIntentId[mode][n] = token.revisions[n];
    // The serial rises on each commit, even when the same revision is bound again, so a rebinding
    // can be told from the old one.
    ++s_->bindingSerial[mode][n];
  }
}

// A channel without a recorded intent counts as current, so it is not revoked. Otherwise with
// applied revision 5 only word 11 passes: 10 is stopped and 17 is a newer start not yet bound. It
// takes no lock itself.
bool QelDevice::IsPlaybackBindingCurrent(int mode, int channel) const {
  if (!ValidMode(mode) || channel < 0 || channel >= kPlaybackChannels) return false;
  const int64_t s = s_->intentState[mode][channel];
  return s == 0 || (Playing(s) && s_->appliedIntentId[mode][channel] == (s >> 1));
}

// A negative channel reads channel 0 here and in GetBindingSerial.
int64_t QelDevice::GetPlaybackIntentId(int mode, int channel) const {
  if (!ValidMode(mode) || channel >= kPlaybackChannels) return 0;
  return s_->appliedIntentId[mode][channel < 0 ? 0 : channel];
}

int64_t QelDevice::GetBindingSerial(int mode, int channel) const {
  if (!ValidMode(mode) || channel >= kPlaybackChannels) return 0;
  return s_->bindingSerial[mode][channel < 0 ? 0 : channel];
}

uint64_t QelDevice::FilterBoundLiveChannels(uint64_t mask) {
  uint64_t bound = 0;
  for (int n = 0; n < kPlaybackChannels; ++n)
    if (Playing(s_->intentState[0][n])) bound |= uint64_t{1} << n;
  return mask & bound;
}

bool QelDevice::SetPlaybackIntent(int mode, int64_t revision, bool playing, int channel) {
  if (!ValidMode(mode) || channel >= kPlaybackChannels) return false;
  const uint64_t selection = ChannelSelection(channel);
  bool accepted = false;
  bool anyPlaying = false;
  if (revision > 0) {
    std::lock_guard lock(s_->intentMutex);
    const int64_t generation = ++s_->intentGeneration;
    for (int n = 0; n < kPlaybackChannels; ++n) {
      if (!(selection & (uint64_t{1} << n))) continue;
      const int64_t s = s_->intentState[mode][n];
      const int64_t r = s >> 1;
      // Older revisions are refused, and at an equal revision a stop beats a start. With word 14
      // (revision 7 stopped) a start at 7 is refused, a stop at 7 is accepted again, and a start
      // at 8 gives 17.
      if (revision < r || !(!playing || s == 0 || revision != r || Playing(s))) continue;
      s_->intentState[mode][n] = revision * 2 + (playing ? 1 : 0);
      // Only a stop takes over the generation. A start here leaves it alone, so a token from
      // BeginPlaybackIntent at the same revision stays valid.
      if (!playing) s_->startGeneration[mode][n] = generation;
      accepted = true;
    }
    // A live start for one channel binds it at once when it has no binding yet.
    if (accepted && playing && mode == 0 && channel >= 0 && s_->appliedIntentId[0][channel] == 0) {
      s_->appliedIntentId[0][channel] = revision;
      ++s_->bindingSerial[0][channel];
    }
    for (int n = 0; n < kPlaybackChannels; ++n) anyPlaying |= Playing(s_->intentState[mode][n]);
  }

  // The whole run ends only when a stop for all channels leaves none playing. A channel with a
  // newer start refuses the stop, keeps anyPlaying true and so keeps the run and its queued tasks.
  if (accepted && !playing && channel < 0 && !anyPlaying) {
    const int64_t client = s_->clientHandle;
    std::vector<const char*> tasks;
    if (mode == 0) {
      s_->live.EndRun();
      tasks = {"LivePlay-"};
    } else if (mode == 1) {
      s_->record.EndRun();
      tasks = {"RecordPlay-", "RecordDownloading-", "NvrRecordDownloading-"};
    } else {
      s_->cloud.EndRun();
      tasks = {"CloudPlay-", "CloudDownloading-", "CloudRecoveryDownloading-"};
    }
    for (const char* prefix : tasks) TovoThreadPool::cancelQueuedTask(TaskName(prefix, client));
  }

  if (!playing) {
    // Every stop re-authorises the mode's sources, accepted or not.
    auto* manager = VideoLayoutManager::GetInstance();
    auto sources = manager->FindPlaybackSources(s_->clientHandle, mode);
    if (mode == 1) {
      // The media-file sources of play by path, each with its track as channel.
      s_->record.AddMediaFileSources(sources);
    }
    for (auto& [source, ch] : sources) {
      if (ch >= 0 && ch < kPlaybackChannels && (selection & (uint64_t{1} << ch)))
        ApplyPlaybackSourceAuthorization(source, mode, ch);
      // Every listed source is released, also one whose channel is not selected, so each entry in
      // the list must carry its own reference.
      obs_source_release(source);
    }
    manager->BumpLayoutRevision(mode);
  }
  return accepted;
}

// Makes tokens for these channels stale without touching the intent word, so
// IsPlaybackBindingCurrent gives the same answer as before. A channel playing at revision 5 is
// marked by a stop at 7 but not by one at 4.
void QelDevice::MarkPlaybackStopGeneration(int mode, int64_t revision, int channel) {
  if (!ValidMode(mode)) return;
  const uint64_t selection = ChannelSelection(channel);
  std::lock_guard lock(s_->intentMutex);
  const int64_t generation = ++s_->intentGeneration;
  for (int n = 0; n < kPlaybackChannels; ++n) {
    if (!(selection & (uint64_t{1} << n))) continue;
    const int64_t s = s_->intentState[mode][n];
    if (Playing(s) && (s >> 1) <= revision) s_->startGeneration[mode][n] = generation;
  }
}

PlaybackIntentStatus QelDevice::QueryPlaybackIntent(int mode, int channel, int64_t revision) {
  PlaybackIntentStatus status;
  if (!ValidMode(mode)) return status;
  const uint64_t selection = ChannelSelection(channel);
  // Both flags start true and each channel can only clear them, so they hold for the whole
  // selection or not at all. Revision 0 asks for the state alone and leaves both false.
  status.stopConfirmed = status.superseded = revision != 0;
  bool any = false;
  std::lock_guard lock(s_->intentMutex);
  for (int n = 0; n < kPlaybackChannels; ++n) {
    if (!(selection & (uint64_t{1} << n))) continue;
    any = true;
    const int64_t s = s_->intentState[mode][n];
    const int64_t r = s >> 1;
    const int64_t t = s_->stoppedRevision[mode][n];
    status.revision = std::max(status.revision, r);
    status.playing = status.playing || Playing(s);
    status.superseded = status.superseded && revision < r;
    // A newer revision on the channel counts as confirmation, whereas the mask below needs exactly
    // this revision, stopped, with its quit recorded by QuitPlaybackForIntent. Asking for 5 when
    // the word is 14 therefore gives superseded and stopConfirmed, but not resourcesStopped.
    status.stopConfirmed = status.stopConfirmed && (revision < r || (!Playing(s) && t >= revision));
    if (revision != 0 && revision == r && !Playing(s) && t >= revision) status.confirmedMask |= uint64_t{1} << n;
  }
  // The any flag matters for an empty selection, where comparing the masks alone would be 0 == 0.
  status.resourcesStopped = revision != 0 && any && (status.confirmedMask & selection) == selection;
  return status;
}

bool QelDevice::QuitPlaybackForIntent(int mode, int64_t revision, int channel, int64_t recordLanes, bool preserve,
                                      uint64_t operationId, int quitCode) {
  if (!ValidMode(mode)) return true;
  const uint64_t selection = ChannelSelection(channel);
  uint64_t q = 0;
  uint64_t playingMask = 0;
  {
    std::lock_guard lock(s_->intentMutex);
    for (int n = 0; n < kPlaybackChannels; ++n) {
      const int64_t s = s_->intentState[mode][n];
      if (Playing(s)) playingMask |= uint64_t{1} << n;
      if (!(selection & (uint64_t{1} << n))) continue;
      // With preserve, channels still playing up to the revision are picked, and 0 means any
      // revision. Without it the word must be exactly the stop at this revision, 14 for 7, so the
      // stop has to be recorded first and a newer start is left running.
      const bool pick = preserve ? Playing(s) && (revision == 0 || (s >> 1) <= revision) : s == revision * 2;
      if (pick) q |= uint64_t{1} << n;
    }
  }
  if (q == 0) return true;
  const bool single = channel >= 0;
  if (mode == 0) {
    // The mode is quit as a whole only if no channel outside q is playing. With playing mask 0b110
    // and q 0b010, channel 2 goes on, so channel 1 is quit by itself.
    if (single || (playingMask & ~q) != 0) {
      for (int n = 0; n < kPlaybackChannels; ++n)
        if (q & (uint64_t{1} << n)) QuitLivePlay(n, quitCode);
    } else {
      QuitLivePlay(-1, quitCode);
    }
  } else if (mode == 1) {
    const int32_t kind = s_->record.Type();
    if (kind == 3 && (single || (playingMask & ~q) != 0)) {
      recordLanes = s_->record.DropLanes(q);
    } else if (kind == 4 && single) {
      recordLanes = channel;
    }
    QuitRecordPlay(recordLanes, preserve, operationId);
  } else {
    QuitCloudPlay(preserve, operationId);
  }
  if (!preserve) {
    // The revision is noted only after the quit calls return, because QueryPlaybackIntent takes it
    // as proof that the resources are stopped. The intent mutex is not held during those calls.
    std::lock_guard lock(s_->intentMutex);
    for (int n = 0; n < kPlaybackChannels; ++n)
      if (q & (uint64_t{1} << n)) s_->stoppedRevision[mode][n] = revision;
  }
  return true;
}

void QelDevice::ApplyPlaybackSourceAuthorization(obs_source* source, int mode, int channel) {
  if (!source || !ValidMode(mode) || channel < 0 || channel >= kPlaybackChannels) return;
  auto* manager = VideoLayoutManager::GetInstance();
  // The binding lock (renames wait for it; the manager mutex is not needed, and the UI thread's
  // stops come here), then the intent mutex.
  std::lock_guard binding(manager->BindingMutex());
  const std::string name = PositionName(source);
  if (name.empty()) return;
  const std::string client = std::to_string(s_->clientHandle);
  const std::string expected = std::string(ModeWord(mode)) + "-" + client + "-" + std::to_string(channel);
  const std::string filePrefix = "file_ffmpeg_" + client + "_" + std::to_string(channel) + "_";
  // The name must still belong to this client, mode and channel, for example liveplay-12-3 for
  // client 12, channel 3. A source renamed to another position in the meantime is left untouched.
  if (name != expected && !(mode == 1 && name.rfind(filePrefix, 0) == 0)) return;
  bool current;
  int64_t intent, serial;
  {
    // The three values are read under one lock so that the settings describe a single state. The
    // lock is dropped before the settings lock is taken.
    std::lock_guard lock(s_->intentMutex);
    current = IsPlaybackBindingCurrent(mode, channel);
    intent = s_->appliedIntentId[mode][channel];
    serial = s_->bindingSerial[mode][channel];
  }
  {
    PpcsSettingsLock lock(source);
    obs_data_t* settings = obs_source_get_settings(source);
    obs_data_set_bool(settings, "playback_revoked", !current);
    obs_data_set_int(settings, "playback_intent_id", intent);
    obs_data_set_int(settings, "playback_binding_serial", serial);
    if (mode == 0) obs_data_set_int(settings, "dual_sensor_session_id", intent);
    obs_data_release(settings);
  }
  obs_source_set_enabled(source, current);
}

}  // namespace deck_player
