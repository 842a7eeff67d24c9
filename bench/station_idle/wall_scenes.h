#pragma once
// The signed-in station at rest beside the login screen (wall_scenes.cpp).
#include <string>

#include <sys/types.h>

// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid);

// Child: a station in `scene` ("login", "still", "hidden" or "signed-out") over `cameras` still
// cameras in a window of `width` x `height`; writes "ready" (or "failed: why") to `out` once at
// rest there, then runs until it is killed.
int runWallScene(const std::string& scene, int cameras, int width, int height, const std::string& out);
// Parent: each of `scenes` (comma-separated) beside the login screen, measured in fresh stations;
// 1 when one misses the goal.
int runWallScenes(const char* self, int cameras, int width, int height, int seconds, const std::string& scenes);
