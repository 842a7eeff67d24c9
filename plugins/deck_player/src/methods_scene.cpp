// Scene, layout and texture methods: start-up of the compositor, user information, mode, layout
// and page, scene textures, position swaps and releases, the live source pool, the compositor's
// log file and media probes. Each calls the one compositor on the UI thread and replies.
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "deck_player_plugin.h"
#include "deferred_reply.h"
#include "device/qel_device.h"
#include "device/qel_media_probe.h"
#include "handler_tasks.h"
#include "keyed_serial_executor.h"
#include "method_args.h"
#include "method_handlers.h"
#include "plugin_log.h"
#include "scene/video_layout_manager.h"

namespace deck_player::methods {

namespace {

VideoLayoutManager& Compositor() { return *VideoLayoutManager::GetInstance(); }

// Int32 elements 0..count-1, all required.
bool RequiredInts(const EncodableList& list, size_t count, int32_t* out) {
  // Stops at the first bad element, with the ones before it already written. Callers therefore
  // read the output only after true, and it must have room for `count` values.
  for (size_t i = 0; i < count; ++i) {
    const int32_t* v = Required<int32_t>(list, i);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

// A 32-bit or 64-bit integer at `index` when the list is long enough; -1 otherwise.
int64_t CachedTextureId(const EncodableList& list, size_t index) { return ListIntAt(list, index, -1); }

// Answer of the three render methods when their arguments can't be used.
const EncodableValue kNoTexture = int32_t{-1};

// How long a release of the scenes waits for the devices of the wall to go.
constexpr std::chrono::seconds kDevicesGoneWait{10};

// Position swaps and range scenes edit scenes inside the graphics context, which does not exist
// before the compositor is started: they fail without it.
bool Started() { return Compositor().EngineActive(); }

}  // namespace

// Expects [folder, scale], then optionally company and product, then optionally three capacities.
// The start-up itself runs on the pool, and the reply waits for it.
DECK_PLAYER_HANDLER(InitialObs) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() < 2) return void(result->success(false));
  const std::string* folder = Required<std::string>(*args, 0);
  const double* scale = Required<double>(*args, 1);
  std::string company, product;
  std::vector<int> capacities;
  // Collects the verdict on all elements, so there is a single refusal below, before any state is
  // changed.
  bool shaped = folder && scale;
  // Company and product count only as a pair: in a list of 3 elements the third is ignored. Once
  // both are there, a bad one fails the whole call.
  if (args->size() > 3) {
    const std::string* c = Required<std::string>(*args, 2);
    const std::string* p = Required<std::string>(*args, 3);
    shaped = shaped && c && p;
    if (c && p) company = *c, product = *p;
  }
  // The capacities count only when all three are there. A list of 7 ending in 4, 9, 16 gives {4,
  // 9, 16}; one of 5 or 6 elements leaves the vector empty, and its extra elements are ignored.
  if (args->size() > 6) {
    int32_t values[3];
    for (size_t i = 0; i < 3; ++i) {
      const int32_t* v = Required<int32_t>(*args, 4 + i);
      shaped = shaped && v;
      // The 0 only keeps the array filled. `shaped` is already false in that case, so the value is
      // not used.
      values[i] = v ? *v : 0;
    }
    capacities.assign(values, values + 3);
  }
  if (!shaped) return void(result->success(false));

  // Set on the UI thread before the task is submitted, so the folder is in place by the time
  // start-up runs.
  plugin.setDataFolder(*folder);
  DeferredReply reply(plugin.alive(), std::move(result));
  HandlerTask task{"InitializeOBS", TovoThreadPool::Highest,
                   [](const char* error) {
                     return error ? FormatText("Failed to schedule IniteObs: %s", error)
                                  : std::string("Failed to schedule IniteObs with unknown exception");
                   },
                   false};
  // Only the follow-up step below uses this pointer. The worker gets copies of the arguments and
  // doesn't touch the plugin.
  DeckPlayerPlugin* owner = &plugin;
  SubmitHandlerTask(
      task, reply,
      [folder = *folder, scale = *scale, company, product, capacities](const std::atomic<bool>&) {
        bool ok = false;
        try {
          // Whatever is thrown during start-up counts as a failed start, so the caller still gets
          // a plain false.
          ok = Compositor().InitializeOBS(folder, scale, company, product, capacities);
        } catch (...) {
          ok = false;
        }
        blog(LOG_INFO, "IniteObs:%d ,App Path:%s", ok ? 1 : 0, folder.c_str());
        return EncodableValue(ok);
      },
      [owner](const EncodableValue& value) {
        // The follow-up receives the worker's reply value. The texture registrar and the renderer
        // map are handed over only after a start that succeeded; after a failed one the compositor
        // is left as it was.
        if (value != EncodableValue(true)) return;
        Compositor().SetTextureRegistrar(owner->textureRegistrar());
        Compositor().SetRendererMap(owner->rendererMap());
      });
}

// Sign-out: the wall's scenes and position sources go once no device holds a position (a device
// goes with its client, or after its last task: a moment after the client). Answers whether they
// went; the next "initialOBS" makes them again.
DECK_PLAYER_HANDLER(ReleaseScenes) {
  // Read when the release is asked for and not inside the task, which may run seconds later. The
  // compositor thus gets the count that was valid at the request, even if it is started again in
  // between.
  const uint64_t asked = Compositor().StartCount();
  DeferredReply reply(plugin.alive(), std::move(result));
  HandlerTask task{"ReleaseScenes", TovoThreadPool::Highest,
                   [](const char* error) {
                     return error ? FormatText("Failed to schedule ReleaseScenes: %s", error)
                                  : std::string("Failed to schedule ReleaseScenes with unknown exception");
                   },
                   false};
  SubmitHandlerTask(task, reply, [asked](const std::atomic<bool>&) {
    // This wait can block for the full ten seconds, which is why it runs on the pool. If a device
    // is still there afterwards, the scenes are left untouched and the answer is false.
    if (!QelDevice::WaitUntilNone(kDevicesGoneWait)) {
      blog(LOG_WARNING, "Scenes kept: %lld devices still there", (long long)QelDevice::LiveCount());
      return EncodableValue(false);
    }
    bool ok = false;
    try {
      // A device may appear between the end of the wait and the release. The check is passed along
      // so that the compositor can ask again at the point where it matters.
      ok = Compositor().ReleaseScenes(asked, [] { return QelDevice::LiveCount() == 0; });
    } catch (...) {
      ok = false;
    }
    return EncodableValue(ok);
  });
}

// Takes a map, which is turned into strings and stored in the compositor. The log line reads the
// values back from there, so it shows what was stored and not what was sent.
DECK_PLAYER_HANDLER(UpdateUserInfo) {
  const EncodableMap* map = AsMap(call.arguments);
  if (!map) return void(result->success(false));
  try {
    Compositor().UpdateUserInfo(ToStringMap(*map));
    blog(LOG_INFO, "用户信息已更新: ID=%s, 账号=%s", Compositor().GetUserInfo("id", "").c_str(),
         Compositor().GetUserInfo("account", "").c_str());
    result->success(true);
  } catch (const std::exception& error) {
    blog(LOG_ERROR, "处理用户信息时出错: %s", error.what());
    result->success(false);
  }
}

DECK_PLAYER_HANDLER(UpdateCurrMode) {
  const EncodableList* args = AsList(call.arguments);
  // An array of one, so that the single mode goes through the same check as the longer lists.
  int32_t v[1];
  if (!args || !RequiredInts(*args, 1, v)) return void(result->success(false));
  Compositor().SetCurrentMode(v[0]);
  result->success(true);
}

// Both integers are checked before the compositor is called, so a half-valid list changes nothing.
DECK_PLAYER_HANDLER(SetLayoutType) {
  const EncodableList* args = AsList(call.arguments);
  int32_t v[2];
  if (!args || !RequiredInts(*args, 2, v)) return void(result->success(false));
  Compositor().SetLayoutType(v[0], v[1]);
  result->success(true);
}

DECK_PLAYER_HANDLER(SetPageId) {
  const EncodableList* args = AsList(call.arguments);
  int32_t v[3];
  if (!args || !RequiredInts(*args, 3, v)) return void(result->success(false));
  // The order changes on the way: element 0 goes last. The list [1, 2, 3] becomes the call (2, 3,
  // 1).
  Compositor().SetTargetLayoutCurrentPageId(v[1], v[2], v[0]);
  result->success(true);
}

DECK_PLAYER_HANDLER(RenderScene) {
  const EncodableList* args = AsList(call.arguments);
  int32_t v[2];
  if (!args || !RequiredInts(*args, 2, v)) return void(result->success(kNoTexture));
  // The third element is optional, and -1 stands for no earlier texture. An element of the wrong
  // kind gives -1 too and doesn't fail the call.
  const int64_t cached = args->size() >= 3 ? CachedTextureId(*args, 2) : -1;
  // The id is sent as a 64-bit integer whatever the compositor's return type. The braces make the
  // compiler reject the line if that type could ever lose bits.
  result->success(int64_t{Compositor().RenderRegisterScene(v[0], v[1], cached)});
}

DECK_PLAYER_HANDLER(RenderRegisterScene2) {
  const EncodableList* args = AsList(call.arguments);
  int32_t v[4];
  // The size is tested first, so the integers are read only from a list that has all four.
  if (!args || args->size() <= 3 || !RequiredInts(*args, 4, v)) return void(result->success(kNoTexture));
  result->success(int64_t{Compositor().RenderRegisterScene2(v[0], v[1], v[2], v[3])});
}

DECK_PLAYER_HANDLER(RenderRegisterRangeScene) {
  const EncodableList* args = AsList(call.arguments);
  int32_t v[6];
  // Started() comes last, so the compositor is asked only once the six integers are good. Before
  // start-up the answer is the same -1 as for bad arguments.
  if (!args || args->size() <= 5 || !RequiredInts(*args, 6, v) || !Started()) return void(result->success(kNoTexture));
  result->success(int64_t{Compositor().RenderRegisterRangeScene(v[0], v[1], v[2], v[3], v[4], v[5])});
}

// Expects [texture id] and optionally a second id. The first is asked for as a 64-bit integer; the
// second may have either width and falls back to -1.
DECK_PLAYER_HANDLER(UnRenderRegisterScene) {
  const EncodableList* args = AsList(call.arguments);
  const int64_t* id = args ? Required<int64_t>(*args, 0) : nullptr;
  if (!id) return void(result->success(false));
  const int64_t cached = args->size() >= 2 ? CachedTextureId(*args, 1) : -1;
  DeferredReply reply(plugin.alive(), std::move(result));
  // The compositor reports the outcome through this callback, so the lambda holds its own copy of
  // the reply. A failed release is sent as an error and not as false, while bad arguments above
  // answer false.
  Compositor().UnRenderRegisterScene(*id, cached, [reply](bool ok) {
    if (ok)
      reply.Success(true);
    else
      reply.Error("UNREGISTER_FAILED", "Failed to unregister Scene texture");
  });
}

DECK_PLAYER_HANDLER(FindSceneTexture) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->empty()) return void(result->success(int64_t{0}));
  // An id that isn't an integer is looked up as -1 and not refused. Only a missing or empty list
  // answers 0 without asking the compositor.
  const uint64_t frames = Compositor().FindSceneTexture(ListIntAt(*args, 0, -1));
  result->success(static_cast<int64_t>(frames));
}

DECK_PLAYER_HANDLER(SetSceneTextureType) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() <= 1) return void(result->success(false));
  // Whether an id was given is kept apart from its value, since no integer, 0 and -1 included, is
  // set aside here to mean "missing". Both integer widths are accepted.
  std::optional<int64_t> id;
  if (const int64_t* wide = Required<int64_t>(*args, 0))
    id = *wide;
  else if (const int32_t* narrow = Required<int32_t>(*args, 0))
    id = *narrow;
  const bool* on = Required<bool>(*args, 1);
  if (!id || !on) return void(result->success(false));
  // The compositor takes the switch as 1 or 0 and answers with a number, which is turned into a
  // bool on the way back.
  result->success(Compositor().SetSceneTextureSharing(*id, *on ? 1 : 0) != 0);
}

DECK_PLAYER_HANDLER(SwitchPosition) {
  const EncodableList* args = AsList(call.arguments);
  int32_t v[3];
  if (!args || args->size() <= 2 || !RequiredInts(*args, 3, v) || !Started()) return void(result->success(false));
  // The null pointer says that the layout revision isn't wanted. SwapPlaybackSlots makes the same
  // swap and asks for it.
  result->success(Compositor().SwapPositionSources(v[0], v[1], v[2], nullptr));
}

// Makes the same swap as SwitchPosition, but the reply is always a map with both keys, so the
// caller can read it without first testing for failure.
DECK_PLAYER_HANDLER(SwapPlaybackSlots) {
  const EncodableList* args = AsList(call.arguments);
  bool ok = false;
  // Stays 0 in the reply when the swap isn't tried because the list is too short or the compositor
  // isn't started.
  int64_t revision = 0;
  if (args && args->size() > 2 && Started()) {
    // The elements are read leniently: one that isn't an integer becomes -1 and is left for the
    // compositor to judge, where SwitchPosition refuses the call itself.
    ok = Compositor().SwapPositionSources(static_cast<int32_t>(ListIntAt(*args, 0, -1)),
                                          static_cast<int32_t>(ListIntAt(*args, 1, -1)),
                                          static_cast<int32_t>(ListIntAt(*args, 2, -1)), &revision);
  }
  result->success(EncodableMap{{EncodableValue("success"), EncodableValue(ok)},
                               {EncodableValue("layoutRevision"), EncodableValue(revision)}});
}

DECK_PLAYER_HANDLER(ReleaseVideoSourceAtPosition) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() < 3) return void(result->success(false));
  // Both numbers are kept at 64 bits until their range has been checked. An element of the wrong
  // kind becomes -1 and is refused by that check.
  const int64_t mode = ListIntAt(*args, 0, -1);
  const int64_t position = ListIntAt(*args, 1, -1);
  // Mode must be 0 to 2, and the position must fit a 32-bit int. Without the upper bound, a
  // position of 4294967296 would turn into 0 in the cast below and release the wrong slot.
  if (mode < 0 || mode > 2 || position < 0 || position > INT32_MAX) return void(result->success(false));
  const auto placeholder = static_cast<int32_t>(ListIntAt(*args, 2, 0));
  std::string image;
  // The image is optional, and an element that isn't text leaves it empty. Empty is passed to the
  // reset as a null pointer.
  if (args->size() > 3)
    if (const auto* text = Required<std::string>(*args, 3)) image = *text;

  // What holds the position is read now and travels with the task, so the reset knows which source
  // was meant even if the slot changes hands before it runs.
  const PositionSourceInfo info = Compositor().GetPositionSourceInfo(int(mode), int(position));
  if (info.sourceName.empty()) return void(result->success(true));  // nothing to release

  DeferredReply reply(plugin.alive(), std::move(result));
  try {
    // The key is the client of the source, so work posted for the same client shares one key.
    // Everything the task needs is captured by value, because this handler returns before the work
    // is done.
    KeyedSerialExecutor::Post(static_cast<uint64_t>(info.clientPid), [reply, mode = int(mode), position = int(position),
                                                                      info, placeholder, image] {
      bool ok = false;
      try {
        ok = Compositor().ResetSourceAtPosition(mode, position, info, placeholder,
                                                image.empty() ? nullptr : image.c_str());
      } catch (const std::exception& error) {
        blog(LOG_ERROR, "Owned source release failed mode=%d position=%d error=%s", mode, position, error.what());
      } catch (...) {
        blog(LOG_ERROR, "Owned source release unknown exception mode=%d position=%d", mode, position);
      }
      // Reached after a reset that worked, failed or threw, so the task replies once in each case.
      reply.Success(ok);
    });
  } catch (...) {
    // Covers the case that Post itself throws: the task's own reply can't be counted on then, so
    // the answer is given from here.
    reply.SuccessNow(false);
  }
}

DECK_PLAYER_HANDLER(ExpandLiveSourcePool) {
  const EncodableList* args = AsList(call.arguments);
  // Arguments that are no list and a bad first element both leave this null and are refused
  // together.
  const int32_t* target = args ? Required<int32_t>(*args, 0) : nullptr;
  if (!target) return void(result->success(false));
  result->success(Compositor().ExpandLiveSourcePool(*target));
}

DECK_PLAYER_HANDLER(ConfigureLogFile) {
  const EncodableList* args = AsList(call.arguments);
  const std::string* path = args ? Required<std::string>(*args, 0) : nullptr;
  if (!path) return void(result->success(false));
  // A static call, so the log file can be set without going through the compositor instance.
  result->success(VideoLayoutManager::ConfigureLogFile(*path));
}

DECK_PLAYER_HANDLER(CreateIpcServer) {
  const EncodableList* args = AsList(call.arguments);
  if (!args) return void(result->success(false));
  const std::string* name = Required<std::string>(*args, 0);
  if (!name) return void(result->success(false));
  // The server is created within this call and its result is the reply. Later changes of the share
  // reach the plugin through the status callback.
  result->success(Compositor().CreateIpcServer(*name, plugin.CreateSceneShareStatusCallback()));
}

DECK_PLAYER_HANDLER(CreateIpcClient) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->empty()) return void(result->success(false));
  const std::string* text = Required<std::string>(*args, 0);
  if (!text) return void(result->success(false));
  // Set here too, because InitialObs hands the registrar over only after a start that succeeded,
  // and a client may connect without one. It has to be in place before the task connects.
  Compositor().SetTextureRegistrar(plugin.textureRegistrar());
  DeferredReply reply(plugin.alive(), std::move(result));
  // Queued at High, one of two priorities used in this file; start-up and scene release go in at
  // Highest.
  HandlerTask task{"CreateIpcClient", TovoThreadPool::High,
                   [](const char* error) {
                     return error ? FormatText("CreateIpcClient task enqueue failed: %s", error)
                                  : std::string("CreateIpcClient task enqueue failed with unknown exception");
                   },
                   false};
  // Connecting may wait up to 10 s for a busy producer: never on the UI thread.
  SubmitHandlerTask(task, reply,
                    [json = *text, status = plugin.CreateSceneShareStatusCallback()](const std::atomic<bool>& stop) {
                      // The stop flag is looked at once, before connecting begins. A task that is
                      // stopped while still waiting for its turn answers false without starting
                      // the long wait.
                      if (stop.load()) return EncodableValue(false);
                      bool ok = false;
                      try {
                        // An exception leaves `ok` at false, so a failed connection and a thrown
                        // error give the caller the same answer.
                        ok = Compositor().CreateIpcClient(json, status);
                      } catch (const std::exception& error) {
                        blog(LOG_ERROR, "CreateIpcClient failed: %s", error.what());
                      } catch (...) {
                        blog(LOG_ERROR, "CreateIpcClient failed with unknown exception");
                      }
                      return EncodableValue(ok);
                    });
}

DECK_PLAYER_HANDLER(ProbeMediaDuration) {
  const std::string* path = call.arguments.getIf<std::string>();
  if (!path) return void(result->success(EncodableValue()));
  DeferredReply reply(plugin.alive(), std::move(result));
  const std::string file = *path;
  // The null value passed last is the same answer the worker gives when the probe fails.
  const HandlerTask task = FileHandlerTask("ProbeMediaDuration", file, "media duration probe", EncodableValue());
  // The demuxer may read far into a damaged file: never on the UI thread.
  SubmitHandlerTask(task, reply, [file](const std::atomic<bool>&) {
    int seconds = 0;
    bool ok = false;
    try {
      ok = VideoLayoutManager::ProbeMediaDuration(file, &seconds);
    } catch (const std::exception& error) {
      blog(LOG_ERROR, "Probe media duration exception, file=%s error=%s", file.c_str(), error.what());
    }
    // A failed probe answers null, not 0, so a file shorter than one second can still be told from
    // one that couldn't be probed.
    return ok ? EncodableValue(int32_t{seconds}) : EncodableValue();
  });
}

DECK_PLAYER_HANDLER(ProbeMediaStreams) {
  const std::string* path = call.arguments.getIf<std::string>();
  // A missing path answers null, while a probe that fails answers 0: the caller can tell a bad
  // call from a bad file.
  if (!path) return void(result->success(EncodableValue()));
  DeferredReply reply(plugin.alive(), std::move(result));
  const std::string file = *path;
  const HandlerTask task = FileHandlerTask("ProbeMediaStreams", file, "media stream probe", int32_t{0});
  // Opening a file may wait on a slow disk or a network share: never on the UI thread.
  SubmitHandlerTask(task, reply, [file](const std::atomic<bool>&) {
    // Zero doubles as the failure value: a file that can't be opened and one without video streams
    // give the same count.
    int32_t count = 0;
    try {
      count = ProbeMediaVideoStreamCount(file);
    } catch (const std::exception& error) {
      blog(LOG_ERROR, "Probe media streams exception, file=%s error=%s", file.c_str(), error.what());
      count = 0;
    } catch (...) {
      blog(LOG_ERROR, "Probe media streams unknown exception, file=%s", file.c_str());
      count = 0;
    }
    return EncodableValue(count);
  });
}

}  // namespace deck_player::methods
