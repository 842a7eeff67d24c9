#pragma once
// Boxes the pages put their content in: a frameless vertical scroller over the page's own
// background, and a box that centres a child in both directions.
class QWidget;

namespace ui {

// A scroll area that takes `content` and scrolls it up and down only.
QWidget* scrolling(QWidget* content);
// A box that holds `child` in its middle (the child is re-parented to it).
QWidget* centred(QWidget* child);

}  // namespace ui
