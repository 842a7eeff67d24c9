/*
 * Drives an engine through plugin registration, posting to the UI thread, teardown, running an
 * application library and drawing a first frame. Engines built with a null window are headless:
 * their registrars and views work, but run() fails and there is no root widget. Posted work and
 * painting need the event loop, so tests pump it before reading results. Callbacks write to locals
 * of the test by reference, which must outlive them.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <QVariant>
#include <QWidget>
#include <thread>

#include "test_support.h"
#include "toolkit/engine.h"

namespace toolkit {
namespace {

using toolkit_test::pumpPending;
using toolkit_test::pumpUntil;

// qApp lives in the thread that created it, so its thread stands for the UI thread.
bool onUiThread() { return QThread::currentThread() == qApp->thread(); }

TEST(Engine, OneRegistrarPerNameInFirstSeenOrder) {
  Engine engine(Project{}, nullptr, 0, 0);
  auto a = engine.registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi");
  auto b = engine.registrarForPlugin("PeerLinkPluginCApi");
  EXPECT_EQ(engine.registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"), a);
  EXPECT_NE(a, b);
  EXPECT_EQ(PluginRegistrar::fromRef(b)->name(), "PeerLinkPluginCApi");
  EXPECT_EQ(PluginRegistrar::fromRef(nullptr), nullptr);
  // The repeated request for the first name added no second entry.
  EXPECT_EQ(engine.registrationOrder(),
            (std::vector<std::string>{"AaaZsdkMainThreadRunnerPluginCApi", "PeerLinkPluginCApi"}));
}

TEST(Engine, ViewPostsToTheUiThreadLaterAndRefusesOnceTheEngineIsGone) {
  auto engine = std::make_unique<Engine>(Project{}, nullptr, 0, 0);
  // Kept as a raw pointer because it is used again after the engine is destroyed.
  View* view = PluginRegistrar::fromRef(engine->registrarForPlugin("Runner"))->view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->nativeWindow(), 0u) << "headless";
  EXPECT_TRUE(view->isUiThread());

  std::vector<int> ran;
  bool allOnUi = true;
  // Posting from the UI thread itself is queued as well, not run directly.
  EXPECT_TRUE(view->post([&] { ran.push_back(0); }));
  EXPECT_TRUE(ran.empty()) << "never inside post()";
  std::thread worker([&] {
    EXPECT_FALSE(view->isUiThread());
    for (int i = 1; i <= 3; ++i) {
      // `i` is copied because the loop has moved on by the time this runs. `ran` needs no lock, as
      // the posted work changes it on the UI thread.
      view->post([&, i] {
        allOnUi = allOnUi && onUiThread();
        ran.push_back(i);
      });
    }
  });
  // No events are processed while joining, so all four posts are queued before the first runs, and
  // their order is fixed.
  worker.join();
  ASSERT_TRUE(pumpUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(allOnUi);

  bool queuedRan = false;
  // Queued but deliberately not pumped before the engine goes; the later pump gives it a chance to
  // run wrongly.
  view->post([&] { queuedRan = true; });
  engine.reset();
  EXPECT_FALSE(view->post([] {})) << "the view outlives the engine only to say no";
  pumpPending();
  EXPECT_FALSE(queuedRan) << "work still queued when the engine went is dropped";
}

TEST(Engine, DestructionHandlersRunBeforePluginsNewestRegistrarFirst) {
  // Declared outside the engine's scope, since handlers and plugin destructors write to it during
  // teardown.
  std::vector<std::string> log;
  struct Recorder : Plugin {
    Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    ~Recorder() override { log.push_back("plugin " + name); }
    std::vector<std::string>& log;
    std::string name;
  };
  {
    Engine engine(Project{}, nullptr, 0, 0);
    for (const char* name : {"first", "second"}) {
      auto* registrar = PluginRegistrar::fromRef(engine.registrarForPlugin(name));
      registrar->addPlugin(std::make_unique<Recorder>(log, name));
      registrar->setDestructionHandler([&log, name] { log.push_back(std::string("handler ") + name); });
    }
    EXPECT_TRUE(log.empty());
  }
  // All handlers finish before the first plugin is destroyed, so a handler can still rely on
  // plugins of other registrars.
  EXPECT_EQ(log, (std::vector<std::string>{"handler second", "handler first", "plugin second", "plugin first"}));
}

TEST(Engine, RunsTheApplicationWithItsArgumentsAndRootView) {
  // Declared before the engine and so destroyed after it; the root view is a child of this window.
  QWidget window;
  Project project;
  project.appLibraryPath = TVV_BUILD_DIR "/tests/toolkit_test_app.so";
  project.entrypointArguments = {"--screen", "Zoë", ""};
  Engine engine(project, &window, 320, 200);
  ASSERT_TRUE(engine.run()) << engine.error();
  QWidget* root = engine.viewWidget();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parentWidget(), &window);
  EXPECT_EQ(root->size(), QSize(320, 200));
  // The test application stores what it received as properties on the root view, which carries the
  // result back across the library boundary.
  EXPECT_EQ(root->property("received").toStringList(), (QStringList{"--screen", QString::fromUtf8("Zoë"), ""}));
  EXPECT_TRUE(root->property("hasMessenger").toBool());
}

TEST(Engine, RunReportsWhatWentWrong) {
  QWidget window;
  struct Case {
    std::string library;
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Each case fails at a later stage or for another reason: no file, an application returning 7
  // for "fail", a library without the entry point.
  const Case cases[] = {
      {"data/no_such_app.so", {}, "no_such_app.so is missing"},
      {TVV_BUILD_DIR "/tests/toolkit_test_app.so", {"fail"}, "failed with code 7"},
      // A library without the entry point.
      {TVV_BUILD_DIR "/libtoolkit.so", {}, "has no entry point toolkit_app_main"},
  };
  for (const auto& c : cases) {
    Project project;
    project.appLibraryPath = c.library;
    project.entrypointArguments = c.arguments;
    // A new engine for each case, so no error text carries over.
    Engine engine(project, &window, 10, 10);
    EXPECT_FALSE(engine.run());
    EXPECT_NE(engine.error().find(c.expected), std::string::npos) << engine.error();
  }
  Engine headless(Project{}, nullptr, 0, 0);
  EXPECT_FALSE(headless.run());
  EXPECT_EQ(headless.viewWidget(), nullptr);
}

TEST(Engine, NextFrameCallbackFollowsTheFirstFrameOfAHiddenWindow) {
  QWidget window;
  Engine engine(Project{}, &window, 200, 100);
  int calls = 0;
  // Starts as true so that only a call made while the window is hidden can clear it.
  bool visibleAtCall = true;
  engine.setNextFrameCallback([&] {
    calls++;
    visibleAtCall = window.isVisible();
  });
  pumpPending();
  EXPECT_EQ(calls, 0) << "nothing painted yet";
  engine.forceRedraw();
  ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
  EXPECT_FALSE(visibleAtCall) << "the first frame is drawn before the window shows";
  window.show();
  // A second frame, now in a visible window, must not call the callback again.
  engine.forceRedraw();
  pumpPending();
  EXPECT_EQ(calls, 1) << "once";
}

}  // namespace
}  // namespace toolkit
