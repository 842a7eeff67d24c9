// File attributes, answered at once, and the recording length, measured on the pool.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "deck_player_plugin.h"
#include "deferred_reply.h"
#include "device/file_attributes.h"
#include "handler_tasks.h"
#include "method_args.h"
#include "method_handlers.h"
#include "plugin_log.h"
#include "record_file_duration.h"

namespace deck_player::methods {

// Expects [path, name, value], all strings. The form "return void(...)" sends the reply and leaves
// the handler in one statement, which works because the handler itself returns nothing.
DECK_PLAYER_HANDLER(SetFileAttribute) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() <= 2) return void(result->success(false));
  const auto* path = Required<std::string>(*args, 0);
  const auto* name = Required<std::string>(*args, 1);
  const auto* value = Required<std::string>(*args, 2);
  if (!path || !name || !value) return void(result->success(false));
  result->success(FileAttributes::SetAttribute(*path, *name, *value) == FileAttributes::kSuccess);
}

// Every failure answers a null value, not an empty string, so an attribute that exists with empty
// text can still be told from one that couldn't be read.
DECK_PLAYER_HANDLER(GetFileAttribute) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() <= 1) return void(result->success(EncodableValue()));
  const auto* path = Required<std::string>(*args, 0);
  const auto* name = Required<std::string>(*args, 1);
  if (!path || !name) return void(result->success(EncodableValue()));
  std::string value;
  if (FileAttributes::GetAttribute(*path, *name, value) != FileAttributes::kSuccess)
    return void(result->success(EncodableValue()));
  result->success(EncodableValue(value));
}

// Any status other than kSuccess answers false, so the caller doesn't learn why a removal failed.
DECK_PLAYER_HANDLER(RemoveFileAttribute) {
  const EncodableList* args = AsList(call.arguments);
  if (!args || args->size() <= 1) return void(result->success(false));
  const auto* path = Required<std::string>(*args, 0);
  const auto* name = Required<std::string>(*args, 1);
  if (!path || !name) return void(result->success(false));
  result->success(FileAttributes::RemoveAttribute(*path, *name) == FileAttributes::kSuccess);
}

DECK_PLAYER_HANDLER(ListFileAttributes) {
  const EncodableList* args = AsList(call.arguments);
  const auto* path = args && !args->empty() ? Required<std::string>(*args, 0) : nullptr;
  // Stays empty on a bad argument or a failed listing, so the caller gets a list in every case. A
  // failure then looks the same as a file without attributes.
  EncodableList listed;
  std::vector<std::string> names;
  if (path && FileAttributes::ListAttributes(*path, names) == FileAttributes::kSuccess)
    for (auto& name : names) listed.emplace_back(std::move(name));
  result->success(EncodableValue(std::move(listed)));
}

// The argument is the path itself, not a list holding it.
DECK_PLAYER_HANDLER(UpdateRecordFileDuration) {
  const std::string* path = call.arguments.getIf<std::string>();
  if (!path) return void(result->success(EncodableValue()));
  DeferredReply reply(plugin.alive(), std::move(result));
  // The task works on its own copy, since the path pointer leads into the call's arguments.
  const std::string file = *path;
  const HandlerTask task = FileHandlerTask("UpdateRecordFileDuration", file, "record file duration", EncodableValue());
  // The whole file is read: a large one on a slow disk must never hold the UI thread.
  SubmitHandlerTask(task, reply, [file](const std::atomic<bool>&) {
    std::optional<int> seconds;
    try {
      // The namespace must be spelled out: inside deck_player::methods the bare name finds this
      // handler and not the function that measures the file.
      seconds = deck_player::UpdateRecordFileDuration(file);
    } catch (const std::exception& error) {
      blog(LOG_ERROR, "Record file duration exception, file=%s error=%s", file.c_str(), error.what());
    }
    // An empty optional, also left by an exception, answers null. A measured length of 0 answers
    // the integer 0.
    return seconds ? EncodableValue(int32_t{*seconds}) : EncodableValue();
  });
}

}  // namespace deck_player::methods
