#pragma once
// The command read loop of an online connection: a chain of pool tasks, one read each, that
// delivers every frame of channel 0 as a command event and reports the loop's end as the connect
// event [h, 5]. A loop with nothing buffered waits, with every other quiet loop, on one watch task
// below the UI thread's priority. The loop owns one client reference and drops it exactly once,
// on every path.
#include <atomic>
#include <memory>

#include "plugin_state.h"

namespace peer_link {

// Pool thread. The loop takes over `client`'s reference.
void startReadLoop(const std::shared_ptr<PluginState>& state, ClientRef client);

class CommandReader;

// One step of a loop, on a pool thread: at most one buffer check and one read, then the next step
// is submitted or the loop ends. The loop's kinds enter through PeerLinkPlugin's two read steps.
void readStep(const std::shared_ptr<PluginState>& state, std::unique_ptr<CommandReader> reader,
              const std::atomic<bool>& stop);

}  // namespace peer_link
