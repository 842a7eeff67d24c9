#pragma once
// The 67 methods of "deck_player", one table: name, hash, handler and, for the owner-scoped
// methods, the list index of the caller's owner id.
#include <cstdint>
#include <memory>
#include <span>

#include "plugin_common/method_hash.h"
#include "toolkit/method_channel.h"

namespace deck_player {

class DeckPlayerPlugin;

// UI thread. Replies exactly once: at once, or by handing the result to deferred work.
using MethodHandler = void (*)(DeckPlayerPlugin& plugin, const toolkit::MethodCall& call,
                               std::unique_ptr<toolkit::MethodResult> result);

using plugin_common::methodHash;

struct MethodEntry {
  const char* name;
  uint32_t hash;
  MethodHandler handler;
  int ownerIndex;  // -1: not owner-scoped
};

// Null when no method has this hash.
const MethodEntry* FindMethod(uint32_t hash);
std::span<const MethodEntry> AllMethods();

}  // namespace deck_player
