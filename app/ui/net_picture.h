#pragma once
// A picture read from a network address: covers its box (cropped, centred) or fits in it whole,
// keeps the previous picture on screen while a new address loads, and paints the caller's
// placeholder when there is no address or the picture cannot be read. Requests carry the given
// headers; a picture that is replaced or destroyed cancels its request.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QNetworkReply;
class QPainter;

namespace ui {

class NetPicture : public QWidget {
  Q_OBJECT
 public:
  enum class Fit { cover, contain };
  enum class State { empty, loading, loaded, failed };
  using Headers = QList<QPair<QByteArray, QByteArray>>;
  // Paints what stands in for the picture: `state` is empty (no address) or failed.
  using Placeholder = std::function<void(QPainter&, const QRectF&, State state)>;

  struct Options {
    Fit fit = Fit::cover;
    Placeholder placeholder;
    QColor background = QColor(0xFF10151C);
    qreal radius = 0;
    bool ringWhileLoading = false;  // an accent ring while nothing is shown yet
  };
  explicit NetPicture(Options options, QWidget* parent = nullptr);
  ~NetPicture() override;

  // An empty address shows the placeholder and loads nothing. The same address again does nothing.
  void setSource(const QString& url, const Headers& headers = {});
  // A picture at hand instead of an address (a still read from a file on this PC): drops the
  // address and its request; a null picture shows the placeholder.
  void setPicture(const QImage& picture);
  const QString& source() const { return url_; }
  State state() const { return state_; }
  bool showsPicture() const { return !picture_.isNull(); }
  int requestsStarted() const { return requests_; }

 signals:
  void settled();  // loaded or failed

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void finished(QNetworkReply* reply, int generation);
  Options options_;
  QString url_;
  QImage picture_;
  State state_ = State::empty;
  int generation_ = 0;
  int requests_ = 0;
  QPointer<QNetworkReply> reply_;
};

}  // namespace ui
