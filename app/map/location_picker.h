#pragma once
// The location picker: a dialog with a web map in which the operator puts a pin where a camera
// is. The map is a page the station writes itself (`mapPage`); it loads the map service's script
// from the configured origin with the configured browser key, and talks to the dialog only
// through small JSON messages. This is the one unit that brings the web engine in.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <optional>

#include "app/wall/place_pick.h"

class QTimer;
class QWebEngineView;
namespace ui {
class BarButton;
class TextBlock;
class TextLine;
}  // namespace ui

// Settings, read like the cloud origin: TWK_VAVIVIZ_MAP_SCRIPT_ORIGIN, else
// "twk_vaviviz_map_script_origin" in settings.json (https, or http to this machine only);
// TWK_VAVIVIZ_MAP_KEY, else "twk_vaviviz_map_key". Both empty unless set.
QString mapScriptOrigin();
QString mapKey();

// The map page for a start position (none: the default place at zoom 13).
QString mapPage(std::optional<double> latitude, std::optional<double> longitude);
QString _mapPage(std::optional<double> latitude, std::optional<double> longitude, const QString& origin,
                 const QString& key);

class _PickerDialog : public QWidget {
  Q_OBJECT
 public:
  // `loadLimit`: how long the map may take to show its first tiles.
  _PickerDialog(QWidget* window, QString title, std::optional<double> latitude, std::optional<double> longitude,
                std::chrono::milliseconds loadLimit = std::chrono::milliseconds(20000));
  ~_PickerDialog() override;

  // Closes the dialog with a place, or with none.
  void finish(std::optional<PickedPlace> place);
  const std::optional<PickedPlace>& result() const { return result_; }

  // State (tests).
  bool started() const { return started_; }
  bool ready() const { return ready_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<PickedPlace>& place() const { return place_; }
  QString footerText() const;
  QWebEngineView* view() const { return view_; }
  ui::BarButton* useButton() const { return use_; }
  ui::BarButton* cancelButton() const { return cancel_; }

  // One message of the page, as its text.
  void _onMessage(const QString& text);

 signals:
  void closed();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _start(std::optional<double> latitude, std::optional<double> longitude);
  void _update();
  QRect _card() const;

  std::chrono::milliseconds loadLimit_;
  bool started_ = false;
  bool ready_ = false;
  std::optional<QString> error_;
  std::optional<PickedPlace> place_;
  std::optional<PickedPlace> result_;
  bool done_ = false;

  QWidget* header_;
  ui::TextLine* title_;
  ui::BarButton* cancel_;
  QWidget* body_;
  QWebEngineView* view_ = nullptr;
  QWidget* cover_;
  QWidget* failure_;
  ui::TextBlock* failureWords_;
  QWidget* footer_;
  ui::TextBlock* footerWords_;
  ui::BarButton* use_;
  QTimer* loadTimer_ = nullptr;
};

// Shows the picker over `context`'s window and answers where the pin was put, or none.
QCoro::Task<std::optional<PickedPlace>> pickPlace(QWidget* context, std::optional<double> latitude,
                                                  std::optional<double> longitude, QString title);
