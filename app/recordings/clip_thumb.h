#pragma once
// The still of a clip in the recordings views: the picture at the clip's address when it has one;
// for a file on this PC, which has none, the file's first key picture (read off the UI thread) and
// the file's length in a tag at the lower right.
#include <QString>
#include <QWidget>

#include "app/ui/net_picture.h"

struct ClipPreview;
struct Recording;

class ClipThumb : public QWidget {
  Q_OBJECT
 public:
  explicit ClipThumb(ui::NetPicture::Options options, QWidget* parent = nullptr);

  void setClip(const Recording& clip);

  ui::NetPicture* picture() const { return picture_; }
  // "00:12" once the length of a file on this PC is known; empty otherwise.
  QString lengthText() const;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void showPreview(const ClipPreview& preview);
  void place();

  ui::NetPicture* picture_;
  QWidget* tag_;
  QString path_;  // the file on this PC shown, or empty
};
