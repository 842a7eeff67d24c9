// Claims of a client's shared media channels by callers outside the media sources, and the two
// trivial queries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "deck_player_plugin.h"
#include "keyed_serial_executor.h"
#include "method_args.h"
#include "method_handlers.h"
#include "plugin_common/platform_version.h"
#include "sources/app_source_channel_lease.h"
#include "threadkit/heap_trim.h"
#include "threadkit/main_thread_runner.h"

namespace deck_player::methods {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kClaimWait = std::chrono::milliseconds(1000);
constexpr auto kClaimPollInterval = std::chrono::milliseconds(10);

// On an executor thread: waits until the claim is granted or the deadline passes. The deadline is
// tested first, so a poll that only starts late gives up even when the grant has come meanwhile.
bool AwaitClaim(uint64_t client, uint64_t requestId, SteadyClock::time_point deadline) {
  for (;;) {
    if (SteadyClock::now() >= deadline) {
      app_source_channel_external_release(client, requestId);
      return false;
    }
    if (app_source_channel_external_granted(client, requestId)) return true;
    std::this_thread::sleep_for(kClaimPollInterval);
  }
}

}  // namespace

DECK_PLAYER_HANDLER(ClaimExternalChannels) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() <= 1) return void(result->success(false));
  const int64_t client = ListIntAt(*args, 0, 0);
  const int64_t requestId = ListIntAt(*args, 1, 0);
  if (client <= 0 || requestId <= 0 || !DeckPlayerPlugin::IsLiveClient(client)) return void(result->success(false));

  const auto deadline = SteadyClock::now() + kClaimWait;
  const auto key = static_cast<uint64_t>(client);
  const auto request = static_cast<uint64_t>(requestId);
  if (app_source_channel_external_claim(key, request) < 0) return void(result->success(false));

  // Shared, so that the reply can be given on the UI thread after the task has gone.
  std::shared_ptr<toolkit::MethodResult> reply(std::move(result));
  try {
    KeyedSerialExecutor::Post(key, [alive = plugin.alive(), reply, key, request, deadline] {
      const bool granted = AwaitClaim(key, request, deadline);
      if (!alive->load()) {
        app_source_channel_external_release(key, request);
        return;
      }
      runOnMainThread([alive, reply, key, request, granted] {
        if (alive->load()) {
          reply->success(granted);
        } else {
          app_source_channel_external_release(key, request);
        }
      });
    });
  } catch (...) {
    app_source_channel_external_release(key, request);
    reply->success(false);
  }
}

DECK_PLAYER_HANDLER(ReleaseExternalChannels) {
  const EncodableList* args = AsList(call.arguments);
  if (!args) return void(result->success(false));
  const int64_t client = ListIntAt(*args, 0, 0);
  const int64_t requestId = ListIntAt(*args, 1, 0);
  if (client <= 0 || requestId <= 0 || !DeckPlayerPlugin::IsLiveClient(client)) return void(result->success(false));
  app_source_channel_external_release(static_cast<uint64_t>(client), static_cast<uint64_t>(requestId));
  result->success(true);
}

DECK_PLAYER_HANDLER(CheckAvailable) { result->success(true); }

// Also gives unused heap back to the system, as the station does on this call.
DECK_PLAYER_HANDLER(GetPlatformVersion) {
  std::string version = plugin_common::PlatformVersion();
  threadkit::trimHeapSoon();
  result->success(version);
}

}  // namespace deck_player::methods
