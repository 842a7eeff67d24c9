#pragma once
// Boxes the pages put their content in: a frameless vertical scroller over the page's own
// background, and a box that centres a child in both directions.
class QWidget;

namespace ui {

// A scroll area that takes `content` and scrolls it up and down only.
QWidget* scrolling(QWidget* content);
// The same, but it asks its layout for the height `content` needs at its width, so that a column
// with room to spare shows the content whole; it scrolls only where the room runs out.
QWidget* scrollingWhole(QWidget* content);
// A box that holds `child` in its middle (the child is re-parented to it).
QWidget* centred(QWidget* child);

// A page rebuilt after a save, a note or a new read keeps the reader's place in its body: the
// body's scroller is marked, its position read before the rebuild and put back on the new one.
void markBodyScroll(QWidget* area);
// The position of the marked scroller under `root`; 0 when there is none.
int bodyScroll(const QWidget* root);
// Puts the marked scroller under `root` at `value` as soon as its content is laid out tall enough.
void restoreBodyScroll(const QWidget* root, int value);

}  // namespace ui
