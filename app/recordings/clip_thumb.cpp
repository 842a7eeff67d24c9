/*
 * Shows a clip's still, loaded from its picture address or, for a local file without one, taken
 * from the file itself along with its length. setClip picks the way and keeps the local path in
 * path_; the preview comes at once from what was read before, or later through a coroutine, and
 * showPreview puts it up.
 */
#include "app/recordings/clip_thumb.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>

#include "app/api/recordings.h"
#include "app/platform/guard.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/clip_preview.h"
#include "app/ui/text_line.h"

namespace {

// The length over the picture's corner: light figures on a dark pill, readable on any picture.
class LengthTag : public QWidget {
 public:
  explicit LengthTag(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 1, 6, 1);
    words_ = new ui::TextLine(QString(), ui::T::mono(Qt::white, 11), this);
    words_->setObjectName(QStringLiteral("clipLength"));
    row->addWidget(words_);
  }
  void setText(const QString& text) {
    words_->setText(text);
    adjustSize();
  }
  QString text() const { return words_->text(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 170));
    const QRectF box(rect());
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  }

 private:
  ui::TextLine* words_;
};

}  // namespace

ClipThumb::ClipThumb(ui::NetPicture::Options options, QWidget* parent)
    : QWidget(parent), picture_(new ui::NetPicture(std::move(options), this)), tag_(new LengthTag(this)) {
  tag_->hide();
}

void ClipThumb::setClip(const Recording& clip) {
  const bool local = !clip.pictureUrl && !clip.url.isEmpty() && clip.onThisPc();
  if (!local) {
    // An empty path also makes a reading still under way drop its answer, so it cannot cover this
    // clip's picture.
    path_.clear();
    tag_->hide();
    picture_->setSource(clip.pictureUrl.value_or(QString()));
    return;
  }
  if (clip.url == path_) return;
  path_ = clip.url;
  tag_->hide();
  if (const std::optional<ClipPreview> known = knownClipPreview(path_)) return showPreview(*known);
  picture_->setPicture({});
  // Widget and path are parameters, not captures: the coroutine keeps its own copies, while the
  // lambda object is gone after this statement. On waking, the widget may be destroyed or show
  // another file, and the answer is dropped.
  spawn([](QPointer<ClipThumb> self, QString path) -> QCoro::Task<> {
    const ClipPreview preview = co_await clipPreview(path);
    if (self && self->path_ == path) self->showPreview(preview);
  }(this, path_));
}

// isHidden looks at the tag's own flag, so the length is answered even while the thumb is not on
// screen.
QString ClipThumb::lengthText() const { return tag_->isHidden() ? QString() : static_cast<LengthTag*>(tag_)->text(); }

void ClipThumb::resizeEvent(QResizeEvent*) { place(); }

void ClipThumb::showPreview(const ClipPreview& preview) {
  picture_->setPicture(preview.picture);
  if (preview.lengthMs) {
    static_cast<LengthTag*>(tag_)->setText(ClipPlayer::_mmss(double(*preview.lengthMs) / 1000));
    tag_->show();
    // Placed after the new text, since the tag's left edge depends on its width.
    place();
  }
}

void ClipThumb::place() {
  picture_->setGeometry(rect());
  tag_->move(width() - tag_->width() - 6, height() - tag_->height() - 6);
}
