// A tiny application for the engine tests: it shows what it was given on its root view.
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include "toolkit/app_host.h"

extern "C" TOOLKIT_APP_EXPORT int toolkit_app_main(toolkit::AppContext* context) {
  QStringList received;
  for (const auto& argument : context->arguments()) received << QString::fromStdString(argument);
  if (!received.isEmpty() && received.front() == "fail") return 7;
  context->rootView()->setProperty("received", received);
  context->rootView()->setProperty("hasMessenger", context->messenger() != nullptr);
  return 0;
}
