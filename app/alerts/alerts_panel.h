#pragma once
// The alerts column at the right of the wall: the feed's alerts by day, newest first, narrowed by
// group chips, with the arrival sound switch and a warning when alerts stop arriving.
#include <QDateTime>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "app/alerts/alert_banners.h"

class AlertFeed;
namespace ui {
class BarButton;
class Chip;
class LazyList;
class TextLine;
}  // namespace ui

class AlertsPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 360;
  // A day header (its words) or an alert.
  using Row = std::variant<QString, VavivizAlert>;
  struct Counts {
    QString group;
    int count = 0;
  };

  AlertsPanel(AlertFeed* feed, NameOf nameOf, ShowAlert showAlert, std::function<void()> close,
              QWidget* parent = nullptr);

  // The group counts in chip order: highest first, ties in the order first met.
  static std::vector<Counts> chipOrder(const QList<VavivizAlert>& alerts);
  // Day headers interleaved with the shown alerts, the days worded against `now`.
  static std::vector<Row> rows(const QList<VavivizAlert>& alerts, const std::optional<QString>& group,
                               const QDateTime& now);

  const std::optional<QString>& selected() const { return selected_; }
  void select(const std::optional<QString>& group);
  const std::vector<ui::Chip*>& chips() const { return chips_; }
  ui::LazyList* list() const { return list_; }
  const std::vector<Row>& shownRows() const { return rows_; }
  bool staleShown() const;
  // "Reading alerts…" or "No alerts yet" when nothing is listed, else empty.
  QString emptyText() const;
  ui::BarButton* soundButton() const { return sound_; }

 private:
  void rebuild();
  QWidget* buildRow(int index);
  // A row is kept over a rebuild while its key stays; its camera name and age are worded again.
  static QString rowKey(const Row& row);
  void reword(QWidget* row, const VavivizAlert& alert) const;
  AlertFeed* feed_;
  NameOf nameOf_;
  ShowAlert showAlert_;
  std::function<void()> close_;
  std::optional<QString> selected_;
  ui::BarButton* sound_;
  QWidget* stale_;
  QWidget* chipsHolder_;
  std::vector<ui::Chip*> chips_;
  ui::LazyList* list_;
  ui::TextLine* empty_;
  std::vector<Row> rows_;
  QDateTime now_;
};
