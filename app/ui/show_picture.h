#pragma once
// The picture dialog: a picture from a URL in a card over a dark barrier, a caption, the
// caller's extra controls and a Close button. Esc or a click outside the card closes it.
#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

class QNetworkAccessManager;

namespace ui {

class PictureDialog : public QWidget {
  Q_OBJECT
 public:
  using ControlsBuilder = std::function<QList<QWidget*>(PictureDialog*)>;
  PictureDialog(QWidget* window, const QUrl& url, const ControlsBuilder& controls, const QString& caption);
  ~PictureDialog() override;
  void dismiss();
  bool failed() const { return failed_; }
  bool loaded() const { return !picture_.isNull(); }
  QRect card() const { return card_; }

 signals:
  void closed();
  void pictureSettled();  // loaded or failed

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutCard();
  QNetworkAccessManager* net_;
  QImage picture_;
  bool failed_ = false;
  bool done_ = false;
  QRect card_;
  QRect pictureArea_;
  QWidget* bottom_;
};

// Opens the dialog over `context`'s window. Await `PictureDialog::closed` for its end.
PictureDialog* showPicture(QWidget* context, const QUrl& url, const PictureDialog::ControlsBuilder& controls,
                           const QString& caption);

}  // namespace ui
