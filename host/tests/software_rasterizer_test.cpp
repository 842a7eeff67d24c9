// Mesa's software rasteriser as the station sets it up: a scene's fence is never freed while a
// rasteriser thread is still signalling it.
//
// The race needs a rasteriser thread to lose its core between counting itself into a fence and
// unlocking the fence's lock, which a run meets once in hours. This program makes it certain: it
// stands in for the C library's pthread_cond_broadcast (the signal's middle step) and holds the
// rasteriser threads there while the test draws its next scenes. A fence destroyed meanwhile is
// counted, and the held thread then leaves the freed fence alone (no broadcast, no unlock), so
// that the test process itself is not corrupted by the fault it shows.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "software_rasterizer.h"

namespace {

// The rasteriser's threads are named "llvmpipe-N".
bool OnRasterizerThread() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && std::strncmp(name, "llvmpipe", 8) == 0;
}

int RasterizerThreads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind("llvmpipe", 0) == 0) ++count;
    }
    closedir(tasks);
  }
  return count;
}

// The signals held, and the fences destroyed while held. Each rasteriser thread signals a scene's
// fence once, the one after the other under the fence's lock: the last of them is held, so that
// the count is full while it holds the lock.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  int rasterizers = 0;
  std::map<const void*, int> signals;  // per fence condition, this round
  int held = 0;
  std::set<const void*> heldSignals;  // the conditions of the fences being signalled
  std::set<const void*> destroyed;
  int freedUnderSignal = 0;
};
Hold g_hold;
std::atomic<bool> g_holding{false};
thread_local bool t_skipUnlock = false;  // the fence this thread signalled is gone
thread_local bool t_holding = false;     // inside the hold (its own condition variable broadcasts)

template <typename Fn>
Fn Next(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

using CondFn = int (*)(pthread_cond_t*);
using MutexFn = int (*)(pthread_mutex_t*);
std::atomic<CondFn> g_broadcast{nullptr}, g_destroy{nullptr};
std::atomic<MutexFn> g_unlock{nullptr};

}  // namespace

extern "C" int pthread_cond_broadcast(pthread_cond_t* cond) {
  if (g_holding.load() && !t_holding && OnRasterizerThread()) {
    bool gone = false;
    t_holding = true;
    std::unique_lock lock(g_hold.mutex);
    if (g_hold.holding && ++g_hold.signals[cond] >= g_hold.rasterizers) {
      g_hold.heldSignals.insert(cond);
      ++g_hold.held;
      g_hold.changed.notify_all();
      // Bounded: the test lets go once it drew; a rasteriser that stops drawing must not hang it.
      g_hold.changed.wait_for(lock, std::chrono::seconds(20), [] { return !g_hold.holding; });
      g_hold.heldSignals.erase(cond);
      gone = g_hold.destroyed.erase(cond) > 0;
      if (gone) ++g_hold.freedUnderSignal;
    }
    lock.unlock();
    t_holding = false;
    if (gone) {
      t_skipUnlock = true;
      return 0;
    }
  }
  return Next(g_broadcast, "pthread_cond_broadcast")(cond);
}

extern "C" int pthread_cond_destroy(pthread_cond_t* cond) {
  if (g_holding.load()) {
    std::lock_guard lock(g_hold.mutex);
    if (g_hold.heldSignals.count(cond)) g_hold.destroyed.insert(cond);
  }
  return Next(g_destroy, "pthread_cond_destroy")(cond);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (t_skipUnlock) {  // the lock of the freed fence, the signal's last step
    t_skipUnlock = false;
    return 0;
  }
  return Next(g_unlock, "pthread_mutex_unlock")(mutex);
}

namespace {

// A GLES 2 context without a window, drawing a triangle into a texture.
class Drawing {
 public:
  bool Open() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
      display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
      if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) return false;
    }
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return false;
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                       EGL_NONE};
    EGLConfig config;
    EGLint configs = 0;
    if (!eglChooseConfig(display_, configAttributes, &config, 1, &configs) || configs < 1) return false;
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttributes);
    const EGLint surfaceAttributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surfaceAttributes);
    if (context_ == EGL_NO_CONTEXT || surface_ == EGL_NO_SURFACE) return false;
    if (!eglMakeCurrent(display_, surface_, surface_, context_)) return false;

    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
    glViewport(0, 0, kSide, kSide);
    program_ = glCreateProgram();
    const char* vertex = "attribute vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }";
    const char* fragment = "precision mediump float; void main() { gl_FragColor = vec4(1.0, 0.5, 0.0, 1.0); }";
    for (const auto& [type, text] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
      const GLuint shader = glCreateShader(type);
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      glDeleteShader(shader);
    }
    glBindAttribLocation(program_, 0, "p");
    glLinkProgram(program_);
    GLint linked = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (!linked) return false;
    glUseProgram(program_);
    return glGetError() == GL_NO_ERROR;
  }

  std::string Renderer() const {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return renderer ? renderer : "";
  }

  // One scene: a clear and a triangle, handed to the rasteriser.
  void Scene(float shade) {
    glClearColor(shade, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const GLfloat triangle[] = {-1.0f, -1.0f, 1.0f, -1.0f, 0.0f, 1.0f};
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, triangle);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFlush();
  }

  void Finish() { glFinish(); }

  ~Drawing() {
    if (display_ == EGL_NO_DISPLAY) return;
    if (context_ != EGL_NO_CONTEXT) {
      glDeleteProgram(program_);
      glDeleteFramebuffers(1, &framebuffer_);
      glDeleteTextures(1, &texture_);
    }
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    eglTerminate(display_);
  }

 private:
  static constexpr int kSide = 256;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  GLuint texture_ = 0, framebuffer_ = 0, program_ = 0;
};

// The station's drawing thread starts its next scenes while the rasteriser threads are between
// counting themselves into the last scene's fence and unlocking it: no fence is freed under them.
TEST(SoftwareRasterizer, NoSceneFenceIsFreedWhileItsSignalIsUnderWay) {
  host::tuneSoftwareRasterizer();  // as the station's main, before any graphics context
  Drawing drawing;
  ASSERT_TRUE(drawing.Open()) << "no GLES 2 context";
  if (drawing.Renderer().find("llvmpipe") == std::string::npos)
    GTEST_SKIP() << "the renderer is not llvmpipe but " << drawing.Renderer();
  drawing.Scene(0.0f);  // shaders compiled, rasteriser threads (if any) started
  drawing.Finish();
  const int rasterizers = RasterizerThreads();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard lock(g_hold.mutex);
      g_hold.holding = true;
      g_hold.rasterizers = rasterizers;
      g_hold.signals.clear();
      g_hold.held = 0;
    }
    g_holding = true;
    drawing.Scene(0.25f);
    {
      // Every rasteriser thread has counted itself into that scene's fence: the count is full.
      std::unique_lock lock(g_hold.mutex);
      EXPECT_TRUE(g_hold.changed.wait_for(lock, std::chrono::seconds(20), [&] {
        return rasterizers == 0 || g_hold.held > 0;
      })) << "the rasteriser threads did not signal the scene";
    }
    // The next scenes begin (the drawing thread looks for a finished scene to reuse) and go.
    drawing.Scene(0.5f);
    drawing.Scene(0.75f);
    {
      std::lock_guard lock(g_hold.mutex);
      g_hold.holding = false;
    }
    g_hold.changed.notify_all();
    g_holding = false;
    drawing.Finish();
  }
  std::lock_guard lock(g_hold.mutex);
  EXPECT_EQ(g_hold.freedUnderSignal, 0) << "scene fences freed while a rasteriser thread was signalling them";
  EXPECT_EQ(rasterizers, 0) << "the rasteriser draws on threads of its own";
}

}  // namespace
