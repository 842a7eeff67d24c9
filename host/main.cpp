// tarnwick_vaviviz: opens the main window, starts the engine on data/app.so beside the program,
// registers the plugins and runs the event loop until the window is closed.
//
// Exit codes: 0 when the window was closed (or the application ended the loop), 1 when the
// window, the engine or the application cannot be started (with one line on stderr saying why).
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "allocator.h"
#include "command_line.h"
#include "host_window.h"
#include "native_log.h"
#include "software_rasterizer.h"

namespace {

QtMessageHandler previousHandler = nullptr;

// Qt ends the process with abort() when it cannot reach the display; the station reports that
// as a failed start like any other.
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "tarnwick_vaviviz: cannot open the window: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    _exit(1);
  }
  if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  host::tuneAllocator();
  host::tuneSoftwareRasterizer();
  // Standard output and error stay those of the parent (a terminal when started from one).
  toolkit::Project project;
  project.entrypointArguments = host::commandLineAsUtf8(argc, argv);

  // Qt would take its own options (-style, -platform, ...) out of the arguments: it only gets
  // the program name, and every argument goes to the application unchanged.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  previousHandler = qInstallMessageHandler(startupMessageHandler);
  // The application's web views (the location picker's map) share the GL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(qtArgc, qtArgv);
  qInstallMessageHandler(previousHandler);
  app.setQuitOnLastWindowClosed(false);
  host::routeNativeLog();
  QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0+1"));

  std::unique_ptr<host::HostWindow> window;
  // Started from inside the event loop, so the application may end it from its entry point.
  QTimer::singleShot(0, &app, [&] {
    window = std::make_unique<host::HostWindow>(project);
    if (!window->open(QStringLiteral("Tarnwick™ Vaviviz"), QPoint(10, 10), QSize(1280, 720))) {
      std::fprintf(stderr, "tarnwick_vaviviz: cannot start: %s\n", window->error().c_str());
      QCoreApplication::exit(1);
      return;
    }
    window->quitWhenClosed(true);
  });
  const int code = app.exec();
  window.reset();
  // The engine, its plugins and the application are gone. Worker threads the plugins leave
  // running (the thread pool, the compositor's) may still be inside a graphics or media library;
  // the process ends here, as it would on Windows, rather than running the libraries' exit-time
  // teardown beneath them.
  std::fflush(nullptr);
  _exit(code);
}
