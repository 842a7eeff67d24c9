#pragma once
// Extra wall screens: further processes of the station's own executable, each showing one site
// from a given camera in a layout of at most 16 cells on another monitor. The hub starts them as
// its own children, lists them, notices every 4 s which have ended, and closes them.
#include <QList>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

class QProcess;
class QTimer;

struct OpenScreen {
  qint64 pid = 0;
  QString siteId;
  QString siteName;
  int from = 0;
  int number = 0;  // the display index passed to it plus 2, as its window title says
};

class ScreenHub : public QObject {
  Q_OBJECT
 public:
  static constexpr int kLivenessMs = 4000;

  explicit ScreenHub(QObject* parent = nullptr);
  // Screens still running are asked to end, and waited for briefly.
  ~ScreenHub() override;

  // The program an extra screen runs: the station's own executable unless set (tests).
  void setProgram(const QString& program) { program_ = program; }
  const QString& program() const;

  QCoro::Task<> openScreen(int from, QString layoutId, QString siteId, QString siteName);
  void close(qint64 pid);
  void closeAll();

  QList<OpenScreen> open() const;
  int countFor(const QString& siteId) const;
  // The first camera of the next screen of that site, or none when every camera is on one.
  std::optional<int> nextFrom(const QString& siteId, int cameras, int perScreen) const;

  // Whether the liveness check runs, and the next display index (tests).
  bool checking() const { return livenessTimer_ != nullptr; }
  int opened() const { return opened_; }
  // Drops the screens whose process has ended.
  void _prune();

 signals:
  void changed();

 private:
  struct Child {
    OpenScreen screen;
    QProcess* process;
  };
  void _settle();
  void _let(QProcess* process);

  QString program_;
  QList<Child> screens_;
  QTimer* livenessTimer_ = nullptr;
  int opened_ = 0;
};
