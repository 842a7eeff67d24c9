// compositor_probe: starts the compositor, sets mode, layout and page, feeds H.264 streams to
// positions, swaps, then writes the output picture and prints {"output","width","height"}.
#include <obs.h>
#include <util/base.h>

#include <cstdarg>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <memory>

#include "compositor_harness.h"
#include "compositor_textures.h"
#include "scene/video_layout_manager.h"

using deck_player::VideoLayoutManager;
namespace h = compositor_harness;

namespace {

// Exit status 2 marks a bad command line; failures after the options are parsed exit with 1.
[[noreturn]] void Usage(const char* why) {
  fprintf(stderr,
          "compositor_probe: %s\n"
          "usage: compositor_probe --data DIR [--capacities L,R,C] [--mode M] [--layout T]\n"
          "       [--page P] [--feed POS:FILE.h264]... [--swap A:B] [--wait-ms MS]\n"
          "       [--texture] [--zoom POS:Z:PX:PY]... --png FILE\n",
          why);
  h::ExitNow(2);
}

// Accepts a whole decimal number and leaves `out` alone on failure. `*end` catches trailing
// characters, so "12x" fails. Empty text needs its own test, because strtol then stops on the
// terminator as if everything had been read. The range limit keeps the cast to int exact and also
// turns away the extreme values strtol returns on overflow.
bool ParseInt(const std::string& text, int* out) {
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || value < -1000000 || value > 1000000) return false;
  *out = int(value);
  return true;
}

// Splits at the first colon, so the second part may hold more of them: "3:a:b.h264" gives 3 and
// "a:b.h264". `b` is written before the number is checked, so use it only when the answer is true.
bool ParsePair(const std::string& text, int* a, std::string* b) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *b = text.substr(colon + 1);
  return ParseInt(text.substr(0, colon), a) && !b->empty();
}

// libobs's lines go to standard error (no debug lines); standard output carries only the answer.
void LogToStderr(int level, const char* format, va_list args, void*) {
  // In libobs a larger level means less important, so this drops the debug lines.
  if (level > LOG_INFO) return;
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

}  // namespace

// The command line is parsed completely before the compositor starts, so a bad option costs no
// startup. After that the order matters: layout, page, feeds, swaps, zooms, then the picture.
int main(int argc, char** argv) {
  std::string data, png;
  std::vector<int> capacities;
  // -1 means the option was not given; the matching setter is then not called.
  int mode = 0, layout = -1, page = -1, waitMs = 500;
  std::vector<std::pair<int, std::string>> feeds;
  std::vector<std::pair<int, int>> swaps;
  struct Zoom {
    int position;
    double zoom, panX, panY;
  };
  std::vector<Zoom> zooms;
  bool texture = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--texture") {
      texture = true;
      continue;
    }
    // Options other than --texture take a value, so this one test serves them all. An unknown
    // option in last place is therefore reported as missing its value.
    if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--data") {
      data = value;
    } else if (arg == "--png") {
      png = value;
    } else if (arg == "--capacities") {
      capacities.clear();
      size_t start = 0;
      // With "4,9,1" the pieces start at 0, 2 and 4. For the last piece `comma` is npos, and
      // substr cuts the oversized length at the end of the text. An empty piece, as in "4,,1",
      // fails in ParseInt.
      for (;;) {
        const size_t comma = value.find(',', start);
        int c;
        if (!ParseInt(value.substr(start, comma - start), &c)) Usage("bad --capacities");
        capacities.push_back(c);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--mode") {
      if (!ParseInt(value, &mode) || mode < 0 || mode > 2) Usage("bad --mode");
    } else if (arg == "--layout") {
      if (!ParseInt(value, &layout) || layout < 0 || layout > 11) Usage("bad --layout");
    } else if (arg == "--page") {
      if (!ParseInt(value, &page) || page < 0) Usage("bad --page");
    } else if (arg == "--wait-ms") {
      if (!ParseInt(value, &waitMs) || waitMs < 0) Usage("bad --wait-ms");
    } else if (arg == "--feed") {
      int position;
      std::string file;
      if (!ParsePair(value, &position, &file) || position < 0) Usage("bad --feed");
      feeds.emplace_back(position, file);
    } else if (arg == "--zoom") {
      Zoom z{};
      char tail = 0;
      // The final %c detects trailing text: "2:1.5:0:0" converts four fields, while "2:1.5:0:0x"
      // converts five and is refused.
      if (sscanf(value.c_str(), "%d:%lf:%lf:%lf%c", &z.position, &z.zoom, &z.panX, &z.panY, &tail) != 4 ||
          z.position < 0 || z.zoom < 1.0 || z.zoom > 100.0)
        Usage("bad --zoom");
      zooms.push_back(z);
    } else if (arg == "--swap") {
      int a, b;
      std::string second;
      if (!ParsePair(value, &a, &second) || !ParseInt(second, &b)) Usage("bad --swap");
      swaps.emplace_back(a, b);
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (data.empty() || png.empty()) Usage("--data and --png are required");

  // Installed before the compositor starts so that the startup lines also stay off standard
  // output.
  base_set_log_handler(LogToStderr, nullptr);
  // The toolkit's copy of a registered page texture needs a QApplication (on the X display).
  std::unique_ptr<QApplication> app;
  if (texture) app = std::make_unique<QApplication>(argc, argv);
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();
  if (!m->InitializeOBS(data, 1.0, "", "", capacities)) {
    fprintf(stderr, "compositor_probe: the compositor did not start\n");
    h::ExitNow(1);
  }
  // The page is set for the layout that CurrentLayout reports, so the layout has to be chosen
  // first.
  m->SetCurrentMode(mode);
  if (layout >= 0) m->SetLayoutType(mode, layout);
  if (page >= 0) m->SetTargetLayoutCurrentPageId(m->CurrentLayout(mode), page, mode);
  // Incremented before use: the first feed gets client 1001, the second 1002, so no two feeds
  // share a number.
  int client = 1000;
  for (const auto& [position, file] : feeds) {
    auto units = h::ReadH264File(file);
    if (units.empty()) {
      fprintf(stderr, "compositor_probe: no H.264 access units in %s\n", file.c_str());
      h::ExitNow(1);
    }
    if (!h::FeedPosition(mode, position, ++client, 0, units)) {
      fprintf(stderr, "compositor_probe: position %d could not be bound\n", position);
      h::ExitNow(1);
    }
  }
  // Swaps wait until all feeds are bound and run in command line order, each working on the result
  // of the one before.
  for (const auto& [a, b] : swaps) {
    if (!m->SwapPositionSources(mode, a, b, nullptr)) {
      fprintf(stderr, "compositor_probe: swap %d:%d refused\n", a, b);
      h::ExitNow(1);
    }
  }
  // Zooms follow the swaps, so a position here is meant as it stands after swapping.
  for (const Zoom& z : zooms)
    if (!m->SetSceneItemViewportTransform(mode, m->CurrentLayout(mode), z.position, z.zoom, z.panX, z.panY)) {
      fprintf(stderr, "compositor_probe: zoom of position %d refused\n", z.position);
      h::ExitNow(1);
    }
  h::Image image;
  int64_t textureId = -1;
  if (texture) {
    h::StartTextureEngine();
    const int layoutNow = m->CurrentLayout(mode);
    // The page is asked back from the compositor because `page` is still -1 when no --page was
    // given.
    textureId = m->RenderRegisterScene2(mode, layoutNow, m->CurrentPage(mode, layoutNow), 0);
    if (textureId < 0) {
      fprintf(stderr, "compositor_probe: the page texture was not registered\n");
      h::ExitNow(1);
    }
    h::PumpEvents(waitMs);  // let the frames arrive
    // The check accepts anything, so this takes the first frame that is not empty, waiting up to
    // 20 seconds.
    image = h::WaitForTextureFrame(
        textureId, [](const h::Image&) { return true; }, 20000);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));  // let the frames arrive
    image = h::RenderOutput();
  }
  if (!h::WritePng(image, png)) {
    fprintf(stderr, "compositor_probe: cannot write %s\n", png.c_str());
    h::ExitNow(1);
  }
  // obs_get_output_source adds a reference, which must be released. The name belongs to the
  // source, so the release comes after printing.
  obs_source_t* output = obs_get_output_source(uint32_t(mode));
  if (texture)
    printf("{\"output\":\"%s\",\"width\":%u,\"height\":%u,\"texture\":%lld}\n", obs_source_get_name(output),
           image.width, image.height, (long long)textureId);
  else
    printf("{\"output\":\"%s\",\"width\":%u,\"height\":%u}\n", obs_source_get_name(output), image.width, image.height);
  obs_source_release(output);
  h::ExitNow(0);
}
