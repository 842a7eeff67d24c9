#pragma once
// The device SDK prints each of its lines on standard output, the terminal the station was started
// from. Once routed they are the station's debug lines instead, in the category "station.sdk"
// (shown with QT_LOGGING_RULES="station.sdk.debug=true").

// Process-wide and idempotent; before the first camera is opened.
void routeDeviceSdkLines();
