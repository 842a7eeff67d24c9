#pragma once
// The top bar's marks of local recording: "REC n" while cameras are recorded to this PC, and
// "n NOT RECORDED" for always-record or recording cameras the station could not keep connected.
// Stateless views: they rebuild from the recorder, or from the wall and its video bridge.
#include <QPointer>
#include <QWidget>

class LocalRecorder;
class WallController;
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
  // `video` is the controller's bridge, whose not-held set the mark shows.
  _NotRecordedMark(WallController *wall, WallVideo *video, QWidget *parent = nullptr);
  QString text() const { return _text; }
  QString hoverText() const { return _hover; }
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *) override;

private:
  void _rebuild();

  QPointer<WallController> _wall;
  QPointer<WallVideo> _video;
  QString _text;
  QString _hover;
};

// The hover text's list: the first 12 names one per line, then "and N more".
QString _markNames(const QStringList &names);
