#pragma once
// The methods of "peer_link_channel", one table: name, argument shape, how it runs (before the
// handle test, at once, or as a pool task) and what it does.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "plugin_common/method_hash.h"
#include "plugin_state.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_channel.h"

namespace peer_link {

// The dispatch key, shared with the other plugins.
using plugin_common::methodHash;

enum class ArgKind : uint8_t { any, int32, int64, string, bytes };

// A positional list of at least `count` elements whose first `count` have these kinds.
struct ArgShape {
  uint8_t count = 0;
  std::array<ArgKind, 4> kinds{};
  bool fits(const toolkit::EncodableList& args) const;
};

// What a task method hands its work: the call's client reference and a copy of the arguments.
// The connect task hands the reference on to its read loop.
struct TaskCall {
  std::shared_ptr<PluginState> state;
  ClientRef client;
  toolkit::EncodableList args;
};

struct TaskSpec {
  const char* tagPrefix;      // + the handle in decimal
  const char* cancelMessage;  // error "-1" when the pool is stopping
  const char* cancelDetails;
  bool cancelLeavesRegistry;  // else a cancelled call also takes the handle out of the registry
  toolkit::EncodableValue (*work)(TaskCall& call);
};

enum class Run : uint8_t { beforeHandle, now, task };

struct MethodSpec {
  const char* name;
  uint32_t hash;
  Run run;
  ArgShape shape;  // element 0 (the handle) is tested before it, for every run but beforeHandle
  // Run::beforeHandle: the whole call.
  void (*whole)(PluginState& state, const toolkit::EncodableValue& args, toolkit::MethodResult& result) = nullptr;
  // Run::now: the operation on a client the caller holds a reference to; the reply value.
  toolkit::EncodableValue (*now)(PeerClient* client, const toolkit::EncodableList& args) = nullptr;
  const TaskSpec* task = nullptr;
};

// Null when no method has this hash.
const MethodSpec* findMethod(uint32_t hash);

// The connect task's work (it starts the read loop); defined with the tasks.
toolkit::EncodableValue connectTask(TaskCall& call);

}  // namespace peer_link
