// What drawing on the drawing thread alone costs the wall under Mesa's software rasteriser:
// a wall-like pass (16 camera pictures of 480 x 270 uploaded, drawn as quads into a 1920 x 1080
// target, the target read back) timed on the drawing thread, once as the station sets llvmpipe
// up (no rasteriser threads) and once with rasteriser threads (as many as the cores it was
// given, or LP_NUM_THREADS), each in a process of its own; medians and their ratio.
// Asserts nothing. Needs no display (a surfaceless EGL context):
//   LIBGL_ALWAYS_SOFTWARE=1 build/software_rasterizer_bench [PASSES]
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "software_rasterizer.h"

namespace {

// Times the same drawing twice, in two forked children that run one after the other, so neither
// run inherits the other's driver state or environment. The parent makes no GL call: it settles
// the thread count, starts each child and reads one line of text back through a pipe. Inside a
// child the order matters: the environment and the tuning come first, then the context, then the
// passes. A negative time stands for failure all the way up to main.
constexpr int kWidth = 1920, kHeight = 1080, kTiles = 16, kTileWidth = 480, kTileHeight = 270;

// Tries the surfaceless platform first and falls back to the default display when that entry point
// is missing or its display does not initialise. Nothing is torn down here; the context lasts
// until the child exits.
bool OpenContext() {
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay display = EGL_NO_DISPLAY;
  if (getPlatformDisplay) display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
  }
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return false;
  const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                     EGL_NONE};
  EGLConfig config;
  EGLint configs = 0;
  // eglChooseConfig can succeed with no match, so the count is checked as well.
  if (!eglChooseConfig(display, configAttributes, &config, 1, &configs) || configs < 1) return false;
  const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  const EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
  // This surface only serves to make the context current. The passes draw into a framebuffer
  // object, so its size does not matter.
  const EGLint surfaceAttributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  const EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
  return context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context);
}

// The one attribute is both position and texture coordinate: a p of 0.25 samples at 0.25 and lands
// at -0.5 in clip space.
GLuint Program() {
  const char* vertex =
      "attribute vec2 p; varying vec2 t; void main() { t = p; gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }";
  const char* fragment =
      "precision mediump float; uniform sampler2D s; varying vec2 t; void main() { gl_FragColor = "
      "texture2D(s, t); }";
  const GLuint program = glCreateProgram();
  for (const auto& [type, text] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    glAttachShader(program, shader);
    // A shader deleted while attached is only marked, and goes when the program does.
    glDeleteShader(shader);
  }
  // Takes effect at the link below, so it must come first; the draw loop relies on index 0.
  glBindAttribLocation(program, 0, "p");
  glLinkProgram(program);
  return program;
}

// The drawing thread's median milliseconds per pass; negative when no context could be made.
double MedianPassMs(int passes, std::string* renderer) {
  if (!OpenContext()) return -1;
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  *renderer = name ? name : "";
  GLuint target, framebuffer, tiles[kTiles];
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  glGenTextures(kTiles, tiles);
  for (GLuint tile : tiles) {
    glBindTexture(GL_TEXTURE_2D, tile);
    // GLES 2 samples textures with sides that are no power of two, such as 480 x 270, only with
    // clamped edges and a filter without mipmaps. The default settings would leave them incomplete
    // and sampling black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kTileWidth, kTileHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  glUseProgram(Program());
  glViewport(0, 0, kWidth, kHeight);
  std::vector<uint8_t> picture(size_t(kTileWidth) * kTileHeight * 4), frame(size_t(kWidth) * kHeight * 4);
  std::vector<double> ms;
  // The first five passes warm up and are not recorded: 60 passes asked for means 65 drawn.
  for (int pass = 0; pass < passes + 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    glClear(GL_COLOR_BUFFER_BIT);
    for (int i = 0; i < kTiles; ++i) {
      // The value changes from pass to pass and wraps at 256: pass 37, picture 0 gives 259, stored
      // as 3. The fill is part of the measured time.
      std::fill(picture.begin(), picture.end(), uint8_t(pass * 7 + i));
      glBindTexture(GL_TEXTURE_2D, tiles[i]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kTileWidth, kTileHeight, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
      // Picture 6 goes to column 2, row 1, so x0 = 0.5 and y0 = 0.25. A quarter of the target is
      // 480 x 270, one picture's size.
      const float x0 = float(i % 4) / 4, y0 = float(i / 4) / 4, x1 = x0 + 0.25f, y1 = y0 + 0.25f;
      const GLfloat quad[] = {x0, y0, x1, y0, x0, y1, x1, y1};
      // No buffer is bound, so GL reads this array from client memory at the draw call; quad must
      // still be alive then.
      glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
      glEnableVertexAttribArray(0);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    // Reading back waits for the drawing to finish. Without it the clock could stop while work was
    // still queued.
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, frame.data());
    if (pass >= 5)
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: of 60 samples, index 30.
  return ms.empty() ? -1 : ms[ms.size() / 2];
}

// Runs the passes in a child with LP_NUM_THREADS as given (null: as the station sets it).
double Child(const char* threads, int passes, std::string* renderer) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Set in the child only, and before the context exists, because llvmpipe reads it when it
    // starts.
    if (threads) setenv("LP_NUM_THREADS", threads, 1);
    host::tuneSoftwareRasterizer();
    std::string name;
    const double ms = MedianPassMs(passes, &name);
    char line[256];
    const int n = std::snprintf(line, sizeof(line), "%f %s", ms, name.c_str());
    if (write(fds[1], line, size_t(std::max(n, 0))) < 0) _exit(1);
    // Skips exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(0);
  }
  // While the parent held this end open, the read loop would never see the end of the data.
  close(fds[1]);
  char line[256] = {};
  size_t got = 0;
  // Collects partial reads until the child closes its end, keeping the last byte zero so that
  // strtod finds a terminator.
  for (ssize_t n; got + 1 < sizeof(line) && (n = read(fds[0], line + got, sizeof(line) - 1 - got)) > 0;)
    got += size_t(n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  char* rest = nullptr;
  const double ms = std::strtod(line, &rest);
  if (rest && *rest == ' ') *renderer = rest + 1;
  // An empty answer would parse as 0 ms and pass for a result, so it becomes -1.
  return got ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 and is raised to 10.
  const int passes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const char* given = std::getenv("LP_NUM_THREADS");
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // Counts the cores this process may run on, which can be fewer than the machine has.
  const int coreCount = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
  const std::string threads = given ? given : std::to_string(std::max(1, coreCount));  // llvmpipe's own default
  // Comes after the value was copied into threads, since given points into the environment. The
  // first child must start without the variable.
  unsetenv("LP_NUM_THREADS");
  std::string renderer;
  const double alone = Child(nullptr, passes, &renderer);
  const double threaded = Child(threads.c_str(), passes, &renderer);
  if (alone < 0 || threaded < 0) return std::fprintf(stderr, "software_rasterizer_bench: no GLES 2 context\n"), 1;
  std::printf("renderer: %s; %d passes of 16 pictures of %dx%d drawn into %dx%d and read back\n", renderer.c_str(),
              passes, kTileWidth, kTileHeight, kWidth, kHeight);
  std::printf("drawing thread alone (the station): %8.2f ms per pass (median)\n", alone);
  std::printf("%2s rasteriser threads:              %8.2f ms per pass (median)\n", threads.c_str(), threaded);
  // Above 1 the rasteriser threads helped: 30 ms alone against 10 ms threaded gives 3.
  std::printf("ratio alone / threaded:              %8.2f\n", alone / threaded);
  return 0;
}
