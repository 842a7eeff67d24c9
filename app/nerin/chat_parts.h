#pragma once
// The parts of a conversation with Nerin that the assistant page and the reports page share: the
// Ask button, the row that says Nerin is at work, the glide to the newest turn and an answer's
// picture shown over the page.
#include <QString>
#include <QStringList>
#include <functional>

#include "app/api/nerin.h"

class QHBoxLayout;
class QObject;
class QScrollArea;
class QWidget;

namespace ui {
class BarButton;
}

// "Ask", disabled while `busy`; `ask` runs on a press.
ui::BarButton* askButton(const QString& tooltip, bool busy, std::function<void()> ask, QWidget* parent);

// A spinner and `words`; `centred` puts the two in the middle of the row.
QHBoxLayout* workingRow(const QString& words, bool centred, QWidget* parent);

// On the next pass of the event loop, once the rebuilt conversation has its size, glides the
// scroller `area` returns (one made by ui::scrolling) to its end. Nothing once `owner` is gone.
void glideToEnd(QObject* owner, std::function<QWidget*()> area);

// The same, gliding to the scroll offset `offset` gives for the laid-out scroller, kept within its range.
void glideTo(QObject* owner, std::function<QWidget*()> area, std::function<int(QScrollArea*)> offset);

// The evidence's picture over `page`, captioned with `caption` joined by " · ". When the evidence
// names a camera, "See the camera live" closes it and calls `showNamed` with the camera.
void showEvidence(QWidget* page, const NerinEvidence& evidence, const QStringList& caption,
                  std::function<void(const QString&)> showNamed);
