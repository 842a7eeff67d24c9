#pragma once
// The compositor on the test's X display: a data-folder fixture and temporary XDG folders, H.264
// streams fed to positions as 48-byte frame blocks, and pictures read back through a texture
// renderer (the raw video callback reads zeros with the RGBA output).
#include <cstdint>
#include <string>
#include <vector>

struct obs_source;

namespace compositor_harness {

// Data folder and XDG folders made under a fresh temporary root. With `brokenModule` the
// fixture's "obs-plugins" also holds "broken_module.so", which is not a library.
struct Fixture {
  std::string root;
  std::string dataFolder;
  std::string configHome;  // XDG_CONFIG_HOME of this process from now on
};
Fixture MakeFixture(bool brokenModule = false);

// Sets TVV_COMPOSITOR_CANVAS (default 640x360: CI may have two cores) unless already set.
void UseSmallCanvas(const char* size = "640x360");

// Records every libobs log line (and still prints it). Install before starting libobs.
void InstallLogCapture();
std::vector<std::string> LogLines();
bool LogContains(const std::string& text);
// The lines of `level` or graver (LOG_ERROR 100, LOG_WARNING 200, ...).
std::vector<std::string> LogLinesAtMost(int level);
// Waits up to `timeoutMs` for a line containing `text`.
bool WaitForLog(const std::string& text, int timeoutMs);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * 4 bytes a row
  const uint8_t* Pixel(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// Renders `source` (a scene or any source) at the canvas size inside the graphics context.
Image RenderSource(obs_source* source, uint32_t width, uint32_t height);
// Renders the output source of the manager's current mode.
Image RenderOutput();
bool WritePng(const Image& image, const std::string& path);

// Whether pixel (x, y) is within `tolerance` of (r, g, b) in every channel.
bool Near(const Image& image, uint32_t x, uint32_t y, int r, int g, int b, int tolerance = 20);
// Renders the output until `check` holds or `timeoutMs` passes; the last image is returned.
template <typename Check>
Image WaitForOutput(Check check, int timeoutMs);

// H.264 access units (Annex B): `frames` pictures of one colour, the first a key frame.
struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};
std::vector<AccessUnit> EncodeSolidH264(int width, int height, int r, int g, int b, int frames);
// Left half red, right half blue.
std::vector<AccessUnit> EncodeSplitH264(int width, int height, int frames);
// An elementary stream file split into access units.
std::vector<AccessUnit> ReadH264File(const std::string& path);
bool WriteH264File(const std::string& path, const std::vector<AccessUnit>& units);

// Binds a live position as the device engine does ("liveplay-<client>-<channel>", decode_id 27,
// client and channel settings) and feeds it the access units as 48-byte blocks with identity.
// Answers the source the position got (no added reference), null when binding failed; `results`
// gets each user call's result.
obs_source* FeedPosition(int mode, int position, int64_t clientId, int channel, const std::vector<AccessUnit>& units,
                         std::vector<int>* results = nullptr);
// One access unit to a source as a 48-byte block (flags: valid, key, and `extraFlags`).
int SubmitAccessUnit(obs_source* source, const AccessUnit& unit, uint32_t extraFlags = 0);

// Ends the process without running static destructors while libobs threads still run.
[[noreturn]] void ExitNow(int code);

}  // namespace compositor_harness

#include "compositor_harness_wait.h"
