#pragma once
// The five slow methods as tasks of the shared pool. A task owns the call's client reference and
// its result object; it replies on the UI thread. A task that never runs (the pool is stopping,
// the submission is refused, it is cancelled) still replies its cancel error and drops what it
// holds.
#include <memory>

#include "method_table.h"

namespace peer_link {

// UI thread. The task owns the call's reference from here.
void submitMethodTask(const std::shared_ptr<PluginState>& state, const MethodSpec& spec, ClientRef client,
                      toolkit::EncodableList args, std::unique_ptr<toolkit::MethodResult> result);

}  // namespace peer_link
