// Device controls: pause, speed, sound, talk, snapshots, zoom, sensor positions, live recording,
// device information, recording caches and the per-mode render switch. Most act at once on the
// client's device; live recording and the cache calls run as pool tasks and reply from there.

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "deck_player_plugin.h"
#include "device/qel_device.h"
#include "method_args.h"
#include "method_handlers.h"
#include "handler_tasks.h"
#include "plugin_log.h"
#include "threadkit/heap_trim.h"

namespace deck_player::methods {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResult;

namespace {

// Element 0 as a client handle: a 32- or 64-bit integer, 0 for any other kind.
int64_t HandleAt(const EncodableList& args) { return args.empty() ? 0 : ListIntAt(args, 0, 0); }

// Channel of the sound setters: element 3 when it is a 32-bit integer, else all.
int32_t SoundChannelAt(const EncodableList& args) {
  // A missing element 3 or one of another kind isn't an error here, unlike the elements the
  // setters ask for through Required. [h, 1, 50] and [h, 1, 50, "x"] both give -1, while [h, 1,
  // 50, 2] gives 2.
  const int32_t* channel = args.size() > 3 ? args[3].getIf<int32_t>() : nullptr;
  return channel ? *channel : -1;
}

// A setter acting on a found device: not a list answers true, a missing device or a bad element
// false.
template <typename Act>
void Setter(DeckPlayerPlugin& plugin, const MethodCall& call, MethodResult& result, Act act) {
  // The result comes in by reference because the reply is given before this returns. Each setter
  // built on this passes only a lambda that reads its own elements, starting at 1, and acts on the
  // device.
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args) {
    result.success(true);
    return;
  }
  // An empty list skips the lookup and ends as a missing device. The shared_ptr keeps the device
  // alive while the lambda works on it, even if the plugin lets go of it meanwhile.
  std::shared_ptr<QelDevice> device = args->empty() ? nullptr : plugin.FindDevice(HandleAt(*args));
  // The && must stay in this order: act dereferences the device, so it may run only when one was
  // found. Its return value then becomes the reply, which is how a bad element answers false.
  result.success(device && act(*device, *args));
}

}  // namespace

// Expects [handle, mode, paused, channel]. The channel is required here and doesn't fall back to
// -1 as it does in the sound setters.
void SetPause(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  Setter(plugin, call, *result, [](QelDevice& device, const EncodableList& args) {
    const auto* mode = Required<int32_t>(args, 1);
    const auto* paused = Required<bool>(args, 2);
    const auto* channel = Required<int32_t>(args, 3);
    // Every pointer is tested before the device is touched, so a bad element leaves the pause
    // state as it was.
    if (!mode || !paused || !channel) return false;
    device.SetPause(*mode, *paused, *channel);
    return true;
  });
}

// Expects [handle, mode, speed], with the speed asked for as a double. The value is passed on
// without a range check, so any limit on it has to come from the device.
void SetReplaySpeed(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  Setter(plugin, call, *result, [](QelDevice& device, const EncodableList& args) {
    const auto* mode = Required<int32_t>(args, 1);
    const auto* speed = Required<double>(args, 2);
    if (!mode || !speed) return false;
    device.SetReplaySpeed(*mode, *speed);
    return true;
  });
}

// Expects [handle, mode, volume] and an optional channel. [h, 1, 50] calls SetAudioVolume(1, 50,
// -1), and [h, 1, 50, 3] calls SetAudioVolume(1, 50, 3).
void SetAudioVolume(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  Setter(plugin, call, *result, [](QelDevice& device, const EncodableList& args) {
    const auto* mode = Required<int32_t>(args, 1);
    const auto* volume = Required<int32_t>(args, 2);
    if (!mode || !volume) return false;
    device.SetAudioVolume(*mode, *volume, SoundChannelAt(args));
    return true;
  });
}

// Takes the same list as SetAudioVolume with a bool in place of the volume, and the same optional
// channel at element 3. The reply says that the device was called, not what came of it.
void SwitchAudio(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  Setter(plugin, call, *result, [](QelDevice& device, const EncodableList& args) {
    const auto* mode = Required<int32_t>(args, 1);
    const auto* on = Required<bool>(args, 2);
    if (!mode || !on) return false;
    device.SwitchAudio(*mode, *on, SoundChannelAt(args));
    return true;
  });
}

// Expects [handle, volume]. Input volume has neither mode nor channel, so the value sits at
// element 1, where the other setters have the mode.
void SetAudioInputVolume(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  Setter(plugin, call, *result, [](QelDevice& device, const EncodableList& args) {
    const auto* volume = Required<int32_t>(args, 1);
    if (!volume) return false;
    device.SetAudioInputVolume(*volume);
    return true;
  });
}

// Doesn't go through Setter, for two reasons: the talk callback needs the client handle itself,
// and the reply is the device's own result instead of a plain true. Arguments that are no list
// also answer false here, where Setter answers true.
void SwitchInputAudio(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  const int64_t clientPtr = args ? HandleAt(*args) : 0;
  std::shared_ptr<QelDevice> device = args && !args->empty() ? plugin.FindDevice(clientPtr) : nullptr;
  const auto* on = args ? Required<bool>(*args, 1) : nullptr;
  // This one test covers arguments that are no list, an empty list, an unknown client and a bad
  // switch value, because each of them leaves one of the two pointers null.
  if (!device || !on) {
    result->success(false);
    return;
  }
  // The callback is tied to the client handle, not to the device object. It is made on each call,
  // for switching off as well as on.
  result->success(device->SwitchInputAudio(*on ? 1 : 0, plugin.CreateTalkEventCallback(clientPtr)));
}

// Expects [handle, mode, channel, path] and, optionally, a scale and a flag for the original size.
// The picture is taken within this call, so the reply carries the device's own result.
void Snapshot(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() <= 3) {
    result->success(false);
    return;
  }
  const auto* mode = Required<int32_t>(*args, 1);
  const auto* channel = Required<int32_t>(*args, 2);
  const auto* path = Required<std::string>(*args, 3);
  // A null here has two meanings: the list is too short to hold the element, which is allowed, or
  // the element is there but unusable, which isn't. The test further down looks at the size again
  // to tell them apart.
  const double* scale = args->size() >= 5 ? Required<double>(*args, 4) : nullptr;
  const bool* sourceSize = args->size() >= 6 ? Required<bool>(*args, 5) : nullptr;
  std::shared_ptr<QelDevice> device = plugin.FindDevice(HandleAt(*args));
  // With 4 elements a null scale passes and the default applies. With 5 elements a null scale
  // means a bad element 4, and the call fails. The flag at element 5 follows the same rule from 6
  // elements on.
  if (!device || !mode || !channel || !path || (args->size() >= 5 && !scale) || (args->size() >= 6 && !sourceSize)) {
    result->success(false);
    return;
  }
  // Left out, the scale is 1.0 and the flag false, so a list of 4 elements takes the plain
  // Snapshot at factor 1.0.
  const double factor = scale ? *scale : 1.0;
  const bool original = sourceSize && *sourceSize;
  result->success(original ? device->SnapshotOriginalSize(*mode, *channel, *path, factor)
                           : device->Snapshot(*mode, *channel, *path, factor));
}

void DigitalZoom(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  // The list must have exactly 4 elements. Snapshot lets extra elements pass, but here a longer
  // list is refused as well as a shorter one.
  if (!args || args->size() != 4) {
    result->success(false);
    return;
  }
  const auto* mode = Required<int32_t>(*args, 1);
  const auto* channel = Required<int32_t>(*args, 2);
  const auto* level = Required<int32_t>(*args, 3);
  std::shared_ptr<QelDevice> device = plugin.FindDevice(HandleAt(*args));
  // The chain stops at the first null, so the pointers are dereferenced only once all of them and
  // the device are known to be there. The last link is the device's own answer.
  result->success(device && mode && channel && level && device->SetDigitalZoom(*mode, *channel, *level));
}

void GetSensorPositionIds(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  std::shared_ptr<QelDevice> device = args && !args->empty() ? plugin.FindDevice(HandleAt(*args)) : nullptr;
  // No list, an empty list and an unknown client all end here with a null value instead of false,
  // since callers expect ids and not a verdict.
  if (!device) {
    result->success(EncodableValue());
    return;
  }
  result->success(device->GetSensorPositionIds());
}

// Expects [handle, on/off, longest duration]. The arguments are checked and copied on the UI
// thread; the device call itself runs in a pool task, which also produces the reply.
void SwitchRecordLive(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args) {
    result->success(true);
    return;
  }
  const int64_t clientPtr = HandleAt(*args);
  std::shared_ptr<QelDevice> device = args->empty() ? nullptr : plugin.FindDevice(clientPtr);
  // The on/off value may arrive as a 32-bit or a 64-bit integer, so both are tried and one is
  // enough. The duration is accepted as 32-bit only.
  const auto* onOff32 = Required<int32_t>(*args, 1);
  const auto* onOff64 = Required<int64_t>(*args, 1);
  const auto* maxSeconds = Required<int32_t>(*args, 2);
  if (!device || (!onOff32 && !onOff64) || !maxSeconds) {
    result->success(false);
    return;
  }
  // The values are copied out before the task is built. The pointers lead into the call's
  // arguments, which belong to the caller and may be gone when the task runs.
  const int64_t onOff = onOff32 ? *onOff32 : *onOff64;
  const int32_t longest = *maxSeconds;
  // The task name carries the client handle: client 42 gives "SwitchRecordLive-42". The formatter
  // is called with null when the failure came without an error text, hence its two messages.
  const HandlerTask task{"SwitchRecordLive-" + std::to_string(clientPtr), TovoThreadPool::Highest,
                         [clientPtr](const char* error) {
                           return error
                                      ? FormatText("Failed to schedule SwitchRecordLive client=%lld error:%s",
                                                   (long long)clientPtr, error)
                                      : FormatText("Failed to schedule SwitchRecordLive client=%lld unknown exception",
                                                   (long long)clientPtr);
                         },
                         false};
  // From here on the result belongs to the deferred reply and must not be used in this function.
  // The task holds the device by shared_ptr, so the device outlives the work even if its client is
  // removed first.
  SubmitHandlerTask(task, DeferredReply(plugin.alive(), std::move(result)),
                    [device, clientPtr, onOff, longest](const std::atomic<bool>&) -> EncodableValue {
                      blog(LOG_WARNING, "SwitchRecordLive worker start client=%lld on_off=%lld max_duration=%d",
                           (long long)clientPtr, (long long)onOff, longest);
                      try {
                        device->SwitchRecordLive(onOff, longest);
                        blog(LOG_WARNING, "SwitchRecordLive worker complete client=%lld on_off=%lld",
                             (long long)clientPtr, (long long)onOff);
                        // True means that the device call returned without throwing. It isn't a
                        // result reported by the device.
                        return true;
                      } catch (const std::exception& e) {
                        blog(LOG_ERROR, "SwitchRecordLive worker exception client=%lld error:%s", (long long)clientPtr,
                             e.what());
                      } catch (...) {
                        blog(LOG_ERROR, "SwitchRecordLive worker unknown exception client=%lld", (long long)clientPtr);
                      }
                      // Reached only after one of the catch blocks. Exceptions are turned into a
                      // false reply here, so none leaves the task and the caller still gets its
                      // answer.
                      return false;
                    });
}

// Takes a map, not a list, and looks the client up by its "clientPtr" key. The whole map, that key
// included, is then handed to the device as strings.
void UpdateDeviceInfo(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* map = call.arguments.getIf<EncodableMap>();
  if (!map) {
    result->success(false);
    return;
  }
  auto handle = map->find(EncodableValue("clientPtr"));
  // A map that names no client would otherwise make a device for handle 0 on every call.
  if (!map->empty() && handle == map->end()) {
    result->success(false);
    return;
  }
  // Only an empty map gets this far without the key, and it stands for handle 0.
  const int64_t clientPtr = handle == map->end() ? 0 : handle->second.toInt64(0);
  // Finds or creates, where the setters only find: information for a client without a device can
  // bring the device into being.
  std::shared_ptr<QelDevice> device = plugin.FindOrCreateDevice(clientPtr);
  if (!device) {
    result->success(false);
    return;
  }
  // The conversion to strings and the update share one try block, so a failure in either is logged
  // and answers false.
  try {
    const std::map<std::string, std::string> info = ToStringMap(*map);
    device->UpdateDeviceInfo(info);
    blog(LOG_INFO, "设备信息已update: DID=%s", device->GetDeviceParam("id", "").c_str());
    result->success(true);
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "处理用设备息时出错: %s", e.what());
    result->success(false);
  }
}

// Expects [handle, size, channel, type, file, cloud, target], all seven required. The order of the
// device call differs: type comes first there, then size and channel.
void CacheRecordSource(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->size() <= 6) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = HandleAt(*args);
  const auto* size64 = Required<int64_t>(*args, 1);
  const auto* size32 = Required<int32_t>(*args, 1);
  const auto* channel = Required<int32_t>(*args, 2);
  const auto* type = Required<int32_t>(*args, 3);
  const auto* file = Required<std::string>(*args, 4);
  const auto* cloud = Required<bool>(*args, 5);
  const auto* target = Required<std::string>(*args, 6);
  // All elements are checked before the device is looked up, because that lookup may create one. A
  // malformed call thus leaves no new device behind.
  if ((!size64 && !size32) || !channel || !type || !file || !cloud || !target) {
    result->success(false);
    return;
  }
  std::shared_ptr<QelDevice> device = plugin.FindOrCreateDevice(clientPtr);
  if (!device) {
    result->success(false);
    return;
  }
  // Either integer width is accepted and widened to 64 bits, so sizes beyond 2 GB fit.
  const int64_t size = size64 ? *size64 : *size32;
  const bool isCloud = *cloud;
  // The progress callback is made here on the UI thread and copied into the task. It is bound to
  // the client and the cloud flag, so progress of a cloud and a local run can be told apart.
  CacheEventCallback progress = plugin.CreateCacheEventCallback(clientPtr, isCloud);
  // The name joins client and kind: client 42 gives "CacheRecordSource-42-cloud" or
  // "CacheRecordSource-42-local".
  const HandlerTask task{
      "CacheRecordSource-" + std::to_string(clientPtr) + (isCloud ? "-cloud" : "-local"), TovoThreadPool::Highest,
      [clientPtr](const char* error) {
        return error ? FormatText("Failed to schedule CacheRecordSource, client_id:%lld error:%s", (long long)clientPtr,
                                  error)
                     : FormatText("Failed to schedule CacheRecordSource with unknown exception, client_id:%lld",
                                  (long long)clientPtr);
      },
      false};
  // The captures with an initializer copy the values behind the argument pointers. Capturing the
  // pointers themselves would leave the task reading a list that may no longer exist.
  SubmitHandlerTask(task, DeferredReply(plugin.alive(), std::move(result)),
                    [device, clientPtr, type = *type, size, channel = *channel, file = *file, isCloud, target = *target,
                     progress](const std::atomic<bool>&) -> EncodableValue {
                      try {
                        return device->CacheRecordSource(type, size, channel, file, isCloud, target, progress);
                      } catch (const std::exception& e) {
                        blog(LOG_ERROR, "CacheRecordSource exception, client_id:%lld error:%s", (long long)clientPtr,
                             e.what());
                      } catch (...) {
                        blog(LOG_ERROR, "CacheRecordSource unknown exception, client_id:%lld", (long long)clientPtr);
                      }
                      return false;
                    });
}

void CancelCacheRecordSource(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  if (!args || args->empty()) {
    result->success(false);
    return;
  }
  const int64_t clientPtr = HandleAt(*args);
  // The flag is optional: when it is missing or not a bool, the call means the local run, not the
  // cloud one.
  const bool* cloudArg = args->size() > 1 ? (*args)[1].getIf<bool>() : nullptr;
  const bool cloud = cloudArg && *cloudArg;
  // The handle is tested before the device lookup because the two misses answer differently: a
  // handle that isn't live is false, a live client without a device is true.
  if (!DeckPlayerPlugin::IsLiveClient(clientPtr)) {
    result->success(false);
    return;
  }
  // Only finds and doesn't create: a cancel must not make a device just to stop nothing on it.
  std::shared_ptr<QelDevice> device = plugin.FindDevice(clientPtr);
  if (!device) {
    result->success(true);  // nothing of this client can be caching
    return;
  }
  const HandlerTask task{
      "CancelCacheRecordSource-" + std::to_string(clientPtr) + (cloud ? "-cloud" : "-local"), TovoThreadPool::Highest,
      [clientPtr](const char* error) {
        return error ? FormatText("Failed to schedule CancelCacheRecordSource, client_id:%lld error:%s",
                                  (long long)clientPtr, error)
                     : FormatText("Failed to schedule CancelCacheRecordSource with unknown exception, client_id:%lld",
                                  (long long)clientPtr);
      },
      false};
  SubmitHandlerTask(
      task, DeferredReply(plugin.alive(), std::move(result)),
      [device, clientPtr, cloud](const std::atomic<bool>&) -> EncodableValue {
        try {
          // The device answers with a number, and any value but zero becomes true. An exception
          // falls through to the false below.
          return device->CancelCacheRecordSource(cloud) != 0;
        } catch (const std::exception& e) {
          blog(LOG_ERROR, "CancelCacheRecordSource exception, client_id:%lld error:%s", (long long)clientPtr, e.what());
        } catch (...) {
          blog(LOG_ERROR, "CancelCacheRecordSource unknown exception, client_id:%lld", (long long)clientPtr);
        }
        return false;
      });
}

// Expects [mode, active] with no client handle, so the elements start at 0. The switch reaches all
// devices at once.
void SetModeActive(DeckPlayerPlugin& plugin, const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableList>();
  const auto* mode = args ? Required<int32_t>(*args, 0) : nullptr;
  const auto* active = args ? Required<bool>(*args, 1) : nullptr;
  if (!mode || !active) {
    result->success(false);
    return;
  }
  plugin.SetModeActiveOnAllDevices(*mode, *active);
  // The reply is given before the trim is asked for, so the caller's answer doesn't depend on it.
  result->success(true);
  // A mode going to the background gives its frame memory back to the system.
  if (!*active) threadkit::trimHeapSoon();
}

}  // namespace deck_player::methods
