// plugin_console: the plugin libraries in a headless engine, driven by JSON lines.
//   plugin_console [--linger-ms MS] [--log FILE] [--typed]
// Reads one JSON object per line on stdin, writes one per line on stdout (see testing/README.md).
// Everything else that would go to stdout (the native log, plugin prints) goes to stderr, so
// stdout carries only the console's lines.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "console.h"
#include "json_values.h"
#include "plugin_registrant.h"
#include "toolkit/engine.h"
#include "zr_log/zr_log.h"

namespace {

using nlohmann::json;

int usage(const std::string& why) {
  std::fprintf(stderr, "plugin_console: %s\nusage: plugin_console [--linger-ms MS] [--log FILE] [--typed]\n",
               why.c_str());
  return 2;
}

// The console's own stdout: a private copy of descriptor 1 taken before 1 is pointed at stderr.
class LineOutput {
 public:
  LineOutput() : fd_(dup(STDOUT_FILENO)) { dup2(STDERR_FILENO, STDOUT_FILENO); }
  bool ok() const { return fd_ >= 0; }
  void print(const json& line) {
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader went away; nothing more to say
      at += n;
      left -= size_t(n);
    }
  }

 private:
  int fd_;
};

// FILE-level lines of the native log, appended to a file for tests and for a person checking.
class NativeLogFile {
 public:
  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    if (!file_) return false;
    zr_print_set_file(this, &NativeLogFile::onLine);
    return true;
  }
  ~NativeLogFile() {
    if (!file_) return;
    zr_print_set_file(nullptr, nullptr);
    std::fclose(file_);
  }

 private:
  static void onLine(void* context, const char* line) {
    auto* self = static_cast<NativeLogFile*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    std::string text(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    std::fputs(text.c_str(), self->file_);
    std::fflush(self->file_);
  }
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

void report(size_t lineNumber, const std::string& why) {
  std::fprintf(stderr, "plugin_console: line %zu: %s\n", lineNumber, why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long lingerMs = 1000;
  std::string logPath;
  bool typed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") return usage("drives the plugins with JSON lines");
    if (arg == "--typed") {
      typed = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--linger-ms") {
      char* end = nullptr;
      lingerMs = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || lingerMs < 0 || lingerMs > 600000)
        return usage("--linger-ms takes a number from 0 to 600000");
    } else if (arg == "--log") {
      logPath = value;
    } else {
      return usage("unknown option " + arg);
    }
  }

  LineOutput output;
  if (!output.ok()) return usage("cannot duplicate standard output");
  NativeLogFile nativeLog;
  if (!logPath.empty() && !nativeLog.open(logPath)) return usage("cannot open the log file " + logPath);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  auto engine = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 0, 0);
  host::RegisterAllPlugins(engine.get());
  plugin_console::Console console(
      engine->appMessenger(), [&output](const json& line) { output.print(line); }, engine->textures(), typed);

  // Input is read on its own thread so that a sleep pauses reading, not the UI thread.
  std::thread reader([&app, &console, lingerMs] {
    std::string text;
    size_t lineNumber = 0;
    while (std::getline(std::cin, text)) {
      ++lineNumber;
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      json input = json::parse(text, nullptr, false);
      if (input.is_discarded()) {
        report(lineNumber, "not valid JSON");
        continue;
      }
      if (input.is_object() && input.contains("sleep_ms")) {
        const json& ms = input["sleep_ms"];
        if (!ms.is_number_integer() || ms.get<int64_t>() < 0) {
          report(lineNumber, "sleep_ms takes a whole number of milliseconds");
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms.get<int64_t>()));
        continue;
      }
      QMetaObject::invokeMethod(
          &app,
          [&console, input = std::move(input), lineNumber] {
            try {
              console.handle(input);
            } catch (const plugin_console::InputError& error) {
              report(lineNumber, error.what());
            }
          },
          Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(
        &app,
        [&app, lingerMs] { QTimer::singleShot(std::chrono::milliseconds(lingerMs), &app, &QCoreApplication::quit); },
        Qt::QueuedConnection);
  });

  app.exec();
  reader.join();
  engine.reset();
  std::fflush(nullptr);
  // Pool workers of the plugins may still be winding down; the process ends here rather than
  // racing them through the libraries' static teardown.
  _exit(0);
}
