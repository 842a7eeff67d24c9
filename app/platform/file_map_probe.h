#pragma once

#include <functional>
#include <string>

// Lets a test order the store's file thread against the UI thread.

enum class FileThreadStep {
  writing,  // on the file thread: a save of `path` is taken from the queue, about to be written
  waiting,  // on a caller's thread, under the file thread's lock (so never calling the store):
            // about to wait for a save of `path` (empty: for every queued save)
};
using FileThreadProbe = std::function<void(FileThreadStep, const std::string &path)>;

// Replaces the probe; an empty one stops probing.
void setFileThreadProbe(FileThreadProbe probe);

// Waits until every save handed to the file thread has landed, as a normal exit does.
void awaitQueuedSaves();
