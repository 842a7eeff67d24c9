/*
 * Tells the window manager through a window property whether to draw a dark or light frame. The
 * palette comparison supplies the choice; without an X11 connection or either atom, the property
 * is left alone.
 */
#include "frame_theme.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPalette>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  // The 0 asks the server to create the atom if it does not exist yet.
  auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

bool isDarkPalette(const QPalette& palette) {
  // Equal lightness counts as light.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void applyFrameTheme(QWidget* window, bool dark) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  const xcb_atom_t variant = internAtom(connection, "_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
  if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
  const char* value = dark ? "dark" : "light";
  // winId() creates the native window if there is none yet, so this works before the window is
  // shown. Format 8 makes the length a byte count, without the terminating null: 4 for "dark".
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), variant, utf8, 8,
                      static_cast<uint32_t>(std::strlen(value)), value);
  // xcb queues requests; the flush sends the change now.
  xcb_flush(connection);
}

}  // namespace host
