#pragma once
// ALSA and JACK print their own errors on standard error: on a machine without a sound card the
// first look for a sound device fills the terminal. Once routed, their lines go to the station's
// log at debug level instead, in the category "station.sound" (shown with
// QT_LOGGING_RULES="station.sound.debug=true").

// Process-wide and idempotent; before the first PortAudio initialisation.
void routeSoundLibraryLines();
