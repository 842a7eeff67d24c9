#pragma once
// Whether the display has taken the window's last flushed frame, asked without waiting. Qt's X
// backing store hands a frame to the X server through shared memory, and before painting the next
// one it waits for the server to have read it (a round trip): with the server short of a core that
// wait held the UI thread for tens of milliseconds. Painting once the server has answered keeps
// that wait a bare round trip.
#include <memory>

class DisplayFence {
 public:
  virtual ~DisplayFence() = default;
  // Right after a flush: asks the display to answer once it has taken everything sent so far.
  virtual void mark() = 0;
  // True once the display answered the last mark (or none is pending). Never waits.
  virtual bool passed() = 0;
};

// The X server's fence for this application's connection; null when not on X.
std::unique_ptr<DisplayFence> xDisplayFence();
