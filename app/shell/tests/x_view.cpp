/*
 * Asks the X server directly through Xlib, over one connection held from constructor to
 * destructor. The queries use that connection unchecked, so open() must be true first. A window id
 * found by windowTitled is what askToClose takes.
 */
#include "x_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

XView::XView() : display_(XOpenDisplay(nullptr)) {}

XView::~XView() {
  if (display_) XCloseDisplay(dpy(display_));
}

int XView::screens() const { return ScreenCount(dpy(display_)); }

XView::Window XView::windowTitled(int screen, const QString& title) {
  ::Window root = RootWindow(dpy(display_), screen), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  // Lists only the root's direct children, bottom of the stack first: of two equal titles the
  // lower window wins.
  if (!XQueryTree(dpy(display_), root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy(display_), children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (titleOf(children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

QImage XView::picture(int screen) {
  ::Window root = RootWindow(dpy(display_), screen);
  XWindowAttributes a;
  XGetWindowAttributes(dpy(display_), root, &a);
  XImage* image = XGetImage(dpy(display_), root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!image) return {};
  QImage out(a.width, a.height, QImage::Format_RGB32);
  // XGetPixel gives no alpha, so it is set to opaque: 0x00336699 becomes 0xFF336699.
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) out.setPixel(x, y, QRgb(XGetPixel(image, x, y)) | 0xFF000000u);
  XDestroyImage(image);
  return out;
}

void XView::askToClose(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window. No reply is
  // awaited, so without the flush it could stay in Xlib's buffer.
  XSendEvent(dpy(display_), w, False, NoEventMask, &e);
  XFlush(dpy(display_));
}

QString XView::titleOf(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  QString title;
  const Atom name = XInternAtom(dpy(display_), "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy(display_), "UTF8_STRING", False);
  // The length counts 32-bit units, so at most 4096 bytes of title are read. A window without the
  // property gives an empty title.
  if (XGetWindowProperty(dpy(display_), w, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
          Success &&
      data) {
    title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(items));
    XFree(data);
  }
  return title;
}
