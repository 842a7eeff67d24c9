#pragma once
// Stand-ins for the video wall's objects, with the calls the root makes on them. The wall, its
// video engine bridge and the extra-screen hub replace these.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class CamerasRepository;
class _FileMap;

namespace standin {

class WallVideo : public QObject {
  Q_OBJECT
 public:
  enum class Phase { stopped, starting, running, failed };
  WallVideo(int slotCount, bool seamless, double pixelRatio, QObject* parent = nullptr);
  int slotCount() const { return slots_; }
  bool seamless() const { return seamless_; }
  double pixelRatio() const { return pixelRatio_; }
  Phase phase() const { return phase_; }
  // The layout the engine last accepted ("1", the 1 x 1 layout, at start).
  QString currentLayout() const { return layout_; }
  int shows() const { return shows_; }

  virtual QCoro::Task<> start();
  virtual QCoro::Task<> show(QString layout, QStringList tiles);
  // Releases every camera; the window waits for it at most 8 s when it closes.
  virtual QCoro::Task<> dispose();

 signals:
  void changed();

 protected:
  Phase phase_ = Phase::stopped;

 private:
  int slots_;
  bool seamless_;
  double pixelRatio_;
  QString layout_ = QStringLiteral("1");
  int shows_ = 0;
};

// The wall model: for now it only reads the account's cameras and sites.
class WallController : public QObject {
  Q_OBJECT
 public:
  struct Args {
    QString boundSite;
    int mostCells = 64;
    int from = 0;
    std::optional<QString> layout;
    std::optional<QString> site;
    std::optional<QString> prefsName;  // none: the main preferences file
  };
  WallController(Args args, CamerasRepository* cameras, WallVideo* video, QObject* parent = nullptr);
  ~WallController() override;
  const Args& args() const { return args_; }
  // Never fails: a failure becomes `error`.
  QCoro::Task<> load();
  void dispose();
  bool loaded() const { return loaded_; }
  int cameraCount() const { return cameraCount_; }
  int siteCount() const { return siteCount_; }
  std::optional<QString> error() const { return error_; }

 signals:
  void changed();

 private:
  Args args_;
  CamerasRepository* cameras_;
  WallVideo* video_;
  bool loaded_ = false;
  bool disposed_ = false;
  int cameraCount_ = 0;
  int siteCount_ = 0;
  std::optional<QString> error_;
};

class ScreenHub : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void closeAll();
  int closeAlls() const { return closeAlls_; }

 signals:
  void changed();

 private:
  int closeAlls_ = 0;
};

}  // namespace standin
