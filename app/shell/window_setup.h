#pragma once
// The station window: frameless with its own caption buttons, a minimum size, the background
// colour and the title; placement of extra screens; coming forward on request.
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>

#include "app/shell/display_fence.h"

class QWidget;
struct ScreenArgs;

inline const QString kStationTitle = QStringLiteral("Tarnwick™ Vaviviz");

// The main station's title, or "Tarnwick™ Vaviviz · Screen " + (display + 2) for an extra screen.
QString windowTitle(const std::optional<ScreenArgs>& screen);

// Before the window is first shown.
void prepareWindow(QWidget* window, const QString& title);

// Moves the window onto the display at `index` (modulo their count) of the displays other than
// the primary one, filling its visible area. False when there is no other display.
bool placeOnAnotherDisplay(QWidget* window, int index);

// Where an extra screen opens when there is no other display: a step right of and below the
// top-left of the display's visible area (where the maximised station starts), smaller than that
// area, at least `minimum` and kept in it as far as it allows, so that it reads as a window of
// its own rather than as the station's wall changing.
QRect besideTheStation(const QRect& available, const QSize& minimum);

// An extra screen's place: on another display, filling it (true: maximise it there), or where
// besideTheStation puts it on the window's own display (false: keep that size).
bool placeExtraScreen(QWidget* window, int index);

// Un-minimises the window and brings it to the front with the focus.
void raiseWindow(QWidget* window);

void toggleFullScreen(QWidget* window);

// Repaints `window` at most once per `gapMs` (0: the refresh interval of its screen). A repaint
// asked for sooner waits for the gap, joined by every other asked meanwhile: each repaint ends in
// a flush the next one waits for the X server to have read, and the wall's overlays (spinners,
// dots, rate texts) ask between video frames. The first after a quiet spell is not held. A repaint
// also waits, without blocking, until `fence` (by default the X server's) has passed the last
// repaint's flush. Once per window; later calls change the gap.
void paceRepaints(QWidget* window, int gapMs = 0);
void paceRepaints(QWidget* window, int gapMs, std::unique_ptr<DisplayFence> fence);
