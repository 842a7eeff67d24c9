#pragma once
// The top bar's marks of local recording: "REC n" while cameras are recorded to this PC, and
// "n NOT RECORDED" for always-record or recording cameras the station could not keep connected.
// Stateless views: they rebuild from the recorder, or from the wall's cameras and video bridge.
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/api/cameras.h"

class LocalRecorder;
class WallVideo;

class _RecordingMark : public QWidget {
  Q_OBJECT
 public:
  explicit _RecordingMark(LocalRecorder *recorder, QWidget *parent = nullptr);
  QString text() const { return _text; }
  QString hoverText() const { return _hover; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  void _rebuild();

  QPointer<LocalRecorder> _recorder;
  QString _text;
  QString _hover;
};

class _NotRecordedMark : public QWidget {
  Q_OBJECT
 public:
  // The cameras of the wall, which name the serials in the hover text.
  using Cameras = std::function<QList<Camera>()>;
  // `video` is the wall's bridge, whose not-held set the mark shows. The owner calls `refresh`
  // when the wall's cameras change.
  _NotRecordedMark(Cameras cameras, WallVideo *video, QWidget *parent = nullptr);
  QString text() const { return _text; }
  QString hoverText() const { return _hover; }
  QSize sizeHint() const override;
  void refresh() { _rebuild(); }

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  void _rebuild();

  Cameras _cameras;
  QPointer<WallVideo> _video;
  QString _text;
  QString _hover;
};

// The hover text's list: the first 12 names one per line, then "and N more".
QString _markNames(const QStringList &names);
