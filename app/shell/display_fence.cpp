#include "app/shell/display_fence.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QGuiApplication>
#include <cstdlib>

namespace {

// A GetInputFocus request: the server answers it after every request sent before it.
class _XFence : public DisplayFence {
 public:
  explicit _XFence(xcb_connection_t* connection) : connection_(connection) {}
  ~_XFence() override { _forget(); }

  void mark() override {
    _forget();
    sequence_ = xcb_get_input_focus(connection_).sequence;
    pending_ = true;
    xcb_flush(connection_);
  }

  bool passed() override {
    if (!pending_) return true;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Also true on a broken connection: nothing is left to wait for.
    if (!xcb_poll_for_reply(connection_, sequence_, &reply, &error)) return false;
    std::free(reply);
    std::free(error);
    pending_ = false;
    return true;
  }

 private:
  void _forget() {
    if (pending_) xcb_discard_reply(connection_, sequence_);
    pending_ = false;
  }

  xcb_connection_t* connection_;
  unsigned int sequence_ = 0;
  bool pending_ = false;
};

}  // namespace

std::unique_ptr<DisplayFence> xDisplayFence() {
  auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x || !x->connection()) return nullptr;
  return std::make_unique<_XFence>(x->connection());
}
