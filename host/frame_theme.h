#pragma once
// The window frame follows the desktop's light/dark setting as Qt's palette reports it.
class QPalette;
class QWidget;

namespace host {

bool isDarkPalette(const QPalette& palette);
// Asks the window manager for a dark or light frame (the GTK theme variant hint on X11); other
// platforms draw the frame as they do.
void applyFrameTheme(QWidget* window, bool dark);

}  // namespace host
