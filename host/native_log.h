#pragma once
// The native libraries print their log lines on standard output, which for a desktop program is
// the user's terminal. Routed, they are the station's debug lines instead: category
// "station.native", shown with QT_LOGGING_RULES="station.native.debug=true". The libraries'
// own threshold ("zr_log_set_level") still picks which lines are made.

namespace host {

// Process-wide; before the plugins are registered.
void routeNativeLog();

}  // namespace host
