#pragma once
// "CAMERA SETTINGS": the selected camera's picture direction, time stamp and night mode as the
// camera reports them, each a choice that changes it; restart and card erase behind a
// confirmation. One change at a time; a spinner while a call runs. Made anew for every camera.
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

class QVBoxLayout;
class WallVideo;
namespace ui {
class HoverRow;
class Spinner;
}  // namespace ui

class CameraSettings : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 320;
  // The note of a restart the camera took; its tile says it too while the camera is away.
  inline static const QString kRestarting = QStringLiteral("Restarting. It will reconnect by itself.");
  CameraSettings(QString serial, WallVideo* video, bool hasCard, QWidget* parent = nullptr);
  ~CameraSettings() override;

  const QString& serial() const { return serial_; }
  const std::optional<QMap<QString, QString>>& settings() const { return settings_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& note() const { return note_; }
  const std::optional<QString>& confirming() const { return confirming_; }
  bool spinning() const;
  // The choice or action showing `text`, or null (tests).
  ui::HoverRow* row(const QString& text) const;
  // Whether that row takes a click.
  static bool clickable(const ui::HoverRow* row);
  // The message of a camera that did not answer, when shown.
  bool showsNoAnswer() const;

 signals:
  void changed();

 private:
  void _rebuild();
  void _read();
  void _change(std::function<QCoro::Task<bool>()> call, std::optional<QString> done = std::nullopt);
  ui::HoverRow* _row(const QString& text, bool selected, std::function<void()> onTap, QWidget* parent);

  const QString serial_;
  QPointer<WallVideo> video_;
  const bool hasCard_;
  std::optional<QMap<QString, QString>> settings_;
  bool busy_ = false;
  std::optional<QString> note_;
  std::optional<QString> confirming_;

  ui::Spinner* spinner_;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_;
};
