#include "app/platform/sound_library_log.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <QLoggingCategory>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Debug lines are off unless the rules switch them on.
Q_LOGGING_CATEGORY(soundLibraries, "station.sound", QtInfoMsg)

// libasound's own printer writes "ALSA lib FILE:LINE:(FUNCTION) TEXT[: ERROR]"; the same words here.
void alsaLine(const char* file, int line, const char* function, int error, const char* format, ...) {
  if (!soundLibraries().isDebugEnabled()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  qCDebug(soundLibraries, "ALSA lib %s:%d:(%s) %s%s%s", file, line, function, text, error ? ": " : "",
          error ? snd_strerror(error) : "");
}

void jackLine(const char* text) { qCDebug(soundLibraries, "JACK %s", text); }

}  // namespace

void routeSoundLibraryLines() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(alsaLine);
    // PortAudio sets its own JACK error function once a JACK server answers; until then (and with
    // no server at all) the library's printer would be used.
    jack_set_error_function(jackLine);
    jack_set_info_function(jackLine);
  });
}
