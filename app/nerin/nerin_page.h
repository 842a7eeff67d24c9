#pragma once
// The assistant page: ask Nerin about what the cameras saw, beside the counts of the last 30 days
// and the recent detections, which can be narrowed by kind or camera and opened.
#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/alerts/alert_banners.h"
#include "app/api/activity.h"
#include "app/api/nerin.h"

class QPlainTextEdit;
namespace ui {
class Slot;
class LazyList;
}  // namespace ui

class NerinPage : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    NerinChat* chat = nullptr;
    std::function<QCoro::Task<Activity>()> loadCounts;
    std::function<QList<VavivizAlert>()> alerts;
    NameOf nameOf;
    std::function<void(const QString&)> showNamed;
    ShowAlert showAlert;
  };
  explicit NerinPage(Inputs inputs, QWidget* parent = nullptr);
  ~NerinPage() override;

  QPlainTextEdit* questionField() const { return field_; }
  const std::optional<Activity>& counts() const { return counts_; }
  const std::optional<QString>& countsError() const { return countsError_; }
  const std::optional<QString>& kindFilter() const { return kind_; }
  const std::optional<QString>& cameraFilter() const { return camera_; }
  const std::optional<QString>& saveMessage() const { return saveMessage_; }
  bool countsShown() const;
  // The alerts the recent list shows now.
  QList<VavivizAlert> recentAlerts() const;
  QString recentTitle() const;

  void pickKind(const QString& label);
  void pickCamera(const QString& key);
  void showAll();
  void _send(std::optional<QString> text = std::nullopt);
  QCoro::Task<> _saveAnswer(NerinTurn turn);
  void _openEvidence(const NerinEvidence& evidence);
  void _loadCounts();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QCoro::Task<> loadCounts();
  void _onChat();
  void rebuild();
  QWidget* _countsColumn();
  QWidget* _recent();
  QWidget* _chat();
  QWidget* _conversation();
  QWidget* _starters();
  Inputs in_;
  QPlainTextEdit* field_;
  std::optional<Activity> counts_;
  std::optional<QString> countsError_;
  std::optional<QString> kind_;
  std::optional<QString> camera_;
  std::optional<QString> saveMessage_;
  ui::Slot* slot_;
  QWidget* conversation_ = nullptr;
  bool wide_ = false;
};

// The detection labels and the sound labels the counts are made of.
QSet<QString> detectionLabelSet();
QSet<QString> soundLabelSet();
