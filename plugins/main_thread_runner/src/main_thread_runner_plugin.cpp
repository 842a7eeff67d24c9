// Installs the process's UI-thread runner. Registered first, so every other plugin finds it.
#include <memory>

#include "main_thread_runner.h"
#include "toolkit/plugin_registrar.h"

extern "C" TOOLKIT_PLUGIN_EXPORT void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
    ToolkitPluginRegistrarRef ref) {
  if (IMainThreadRunner::instance()) return;  // the first registration wins
  toolkit::PluginRegistrar* registrar = toolkit::PluginRegistrar::fromRef(ref);
  toolkit::View* view = registrar ? registrar->view() : nullptr;
  if (!view) return;
  auto runner = std::make_unique<MainThreadRunner>();
  runner->setView(view);
  IMainThreadRunner::setInstance(std::move(runner));
}
