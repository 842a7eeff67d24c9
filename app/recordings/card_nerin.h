#pragma once
// The assistant's search beside a card day: a sentence and a part of the day; the cloud looks
// through that stretch of the card and lists the moments it found, each playable.
#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/api/sd_card.h"

class QLineEdit;
class QTimer;
namespace ui {
class Slot;
}

class CardNerin : public QWidget {
  Q_OBJECT
 public:
  struct Window {
    QString from;
    QString key;
    QString label;
    QString to;
  };
  static const QList<Window>& _windows();

  CardNerin(std::shared_ptr<SdCardRepository> repository, QString serial, QDate day,
            std::function<void(const QDateTime&)> onPlay, QWidget* parent = nullptr);
  ~CardNerin() override;

  QCoro::Task<> _search();
  QCoro::Task<> _read(QString id);
  bool busy() const;
  // "Checked 40 of 120 moments · 2 found"
  static QString statusWords(const CardSearchState& state);

  // State (tests).
  QLineEdit* query() const { return query_; }
  const QString& window() const { return window_; }
  void setWindow(const QString& key);
  const std::optional<CardSearchState>& state() const { return state_; }
  const std::optional<QString>& error() const { return error_; }
  bool starting() const { return starting_; }
  bool polling() const;
  void setOnPlay(std::function<void(const QDateTime&)> onPlay) { onPlay_ = std::move(onPlay); }

 private:
  void rebuild();
  std::shared_ptr<SdCardRepository> repository_;
  QString serial_;
  QDate day_;
  std::function<void(const QDateTime&)> onPlay_;
  QLineEdit* query_;
  QString window_ = QStringLiteral("day");
  std::optional<CardSearchState> state_;
  QString searchId_;  // the search whose readings are shown
  quint64 readsAsked_ = 0;
  quint64 readShown_ = 0;  // the latest reading asked for that is shown
  std::optional<QString> error_;
  bool starting_ = false;
  QTimer* poll_ = nullptr;
  ui::Slot* body_;
};
