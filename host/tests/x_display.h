/*
 * Looks up a process's top-level window among the root window's direct children by matching the
 * process id each window publishes, and sends close or destroy requests to a window by its id.
 * Lookups are blocking round trips: every reply is allocated by xcb, copied into plain values and
 * freed here. The waiting lookup repeats the single lookup, sleeping on the connection's socket in
 * between. Callers check ok() after construction, before anything else.
 */
#pragma once
// Just enough X11 (xcb) to find a process's window, read its title and geometry, and ask it to
// close as a window manager would (or destroy it from outside).
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace host_test {

struct WindowInfo {
  xcb_window_t id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8)
  // Position in root coordinates, size in pixels; all stay 0 if the server did not answer for
  // them.
  int x = 0, y = 0, width = 0, height = 0;
};

class XDisplay {
 public:
  // `name` as in $DISPLAY (":5"); null for $DISPLAY itself.
  explicit XDisplay(const char* name = nullptr) {
    connection_ = xcb_connect(name, nullptr);
    // xcb_connect returns a connection object even on failure, so ok() can report the error and
    // the destructor still has something to disconnect.
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // Map notifications of top-level windows wake the waits below.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~XDisplay() { xcb_disconnect(connection_); }
  bool ok() const { return !xcb_connection_has_error(connection_); }

  // The viewable top-level window of `pid`, waiting for it until the timeout.
  std::optional<WindowInfo> waitForViewableWindow(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto window = viewableWindowOf(pid)) return window;
      // Recomputed on each pass so that wakeups do not stretch the total: with a 30 s timeout, an
      // event at 12 s leaves 18 s for the next poll. The lookup comes first, so even a zero
      // timeout gets one look.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    }
  }

  std::optional<WindowInfo> viewableWindowOf(pid_t pid) {
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (!tree) return std::nullopt;
    // The child list points into the reply, so it is copied before the reply is freed.
    std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                       xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (xcb_window_t window : children) {
      const std::string pidBytes = property(window, pidAtom, XCB_ATOM_CARDINAL);
      // The id is one 32-bit value, hence four bytes; a window without the property yields an
      // empty string and is passed over.
      if (pidBytes.size() != 4) continue;
      uint32_t owner = 0;
      std::memcpy(&owner, pidBytes.data(), 4);
      if (static_cast<pid_t>(owner) != pid) continue;
      auto* attributes =
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!viewable) continue;
      WindowInfo info;
      info.id = window;
      info.title = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
      auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
      // Translating the window's own (0, 0) gives its corner on the root, which is what pointer
      // positions are measured against.
      auto* where = xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
      if (geometry && where) {
        info.width = geometry->width;
        info.height = geometry->height;
        info.x = where->dst_x;
        info.y = where->dst_y;
      }
      std::free(geometry);
      std::free(where);
      return info;
    }
    return std::nullopt;
  }

  // A text property (UTF-8 or Latin-1 string) of a window; empty when unset.
  std::string textProperty(xcb_window_t window, const char* name) {
    return property(window, atom(name), XCB_GET_PROPERTY_TYPE_ANY);
  }

  // WM_DELETE_WINDOW, the close button of a window manager.
  void requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the message to the client that created the
    // window, which then decides how to close.
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // No reply is awaited, so without the flush the request could stay in xcb's output buffer.
    xcb_flush(connection_);
  }

  // Destroys another client's window, as `xdotool windowclose` does.
  void destroy(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    // The 0 is only_if_exists: a name no client has used yet is created rather than answered with
    // none.
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    // The length counts 4-byte units, so at most 4096 bytes are read and a longer value is cut
    // there.
    auto* reply =
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, 1024), nullptr);
    if (!reply) return {};
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace host_test
