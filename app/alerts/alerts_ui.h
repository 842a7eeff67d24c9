#pragma once
// The words and looks every view of an alert shares: the icon and colour of a label, its group,
// how long ago, which day, the clock time, and the alert's small picture.
#include <QColor>
#include <QDateTime>
#include <QString>
#include <QWidget>

class VavivizAlert;
namespace ui {
class NetPicture;
}

struct AlertLook {
  QString icon;
  QColor colour;
};

// Labels are compared exactly: "Person" is not "person".
AlertLook alertLook(const QString& label);
// "People", "Vehicles", "Animals", "Sound", "Cameras" or "Other".
QString alertGroup(const QString& label);
// "just now", "5 min ago", "3 h ago", "2 d ago"; a time in the future reads "just now".
QString timeAgo(const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());
// "09:05"
QString _clock(const QDateTime& time);
// "Today", "Yesterday", else "5 Mar"; counted in calendar days between the two local dates.
QString alertDay(const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());

// The alert's picture in a 16:9 box `width` wide: covered, or the label's icon on a dark fill
// when there is no picture or it cannot be read.
class _Still : public QWidget {
 public:
  _Still(const VavivizAlert& alert, int width, QWidget* parent = nullptr);
  ui::NetPicture* picture() const { return picture_; }

 private:
  ui::NetPicture* picture_;
};
