#pragma once
// The wall's model: the account's cameras and sites as the cloud reports them, the operator's
// choices (site, layout, page, order, selection, enlarged camera, tour) and what the station
// knows about each camera's password and failures. From these it works out which camera belongs
// in which cell and which must stay connected off the wall, and hands that to WallVideo::show.
// UI thread only; every change ends with `changed` (after the video's status changes, once the
// present pass of the event loop is done).
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/api/cameras.h"
#include "app/platform/file_map.h"
#include "app/video/tile.h"
#include "app/wall/wall_layouts.h"

class QTimer;
class WallVideo;

struct SiteOption {
  QString id;  // empty: all sites; "__none__": cameras without a known site
  QString name;
  int cameraCount = 0;
  int troubleCount = 0;
};

struct TileCounts {
  int live = 0;
  int connecting = 0;
  int notPlaying = 0;
  friend bool operator==(const TileCounts&, const TileCounts&) = default;
};

// The cell of `layout` the selection moves to from cell `from` in the direction (dx, dy), among
// the cells whose `filled` entry is true; -1 when none lies that way.
int _moveTarget(const Layout& layout, const QList<bool>& filled, int from, int dx, int dy);

class WallController : public QObject {
  Q_OBJECT
 public:
  // The recorder's serial sets: being recorded or paused, and recorded continuously.
  struct HoldSets {
    QSet<QString> busy;
    QSet<QString> kept;
  };
  struct ZoomedFrom {
    WallLayout layout;
    int page;
  };

  // startLayout, startSite and fromIndex come from an extra screen's command line; prefs none:
  // the main preferences file.
  WallController(QString boundSite, int maxCells, int fromIndex, std::optional<QString> startLayout,
                 std::optional<QString> startSite, std::optional<_FileMap> prefs, CamerasRepository* repository,
                 WallVideo* video, QObject* parent = nullptr);
  ~WallController() override;

  // Model (wall_controller.cpp).
  QCoro::Task<> load();
  QCoro::Task<> refresh();
  QCoro::Task<> _apply(QSet<QString> without = {});
  // Re-applies the wall with the recorder's holds; answers when the re-application (a kept
  // camera's quality among it) is done.
  QCoro::Task<> refreshHolds();
  std::optional<TileStatus> statusOf(const QString& serial) const;
  std::optional<QString> nameOf(const QString& serial) const;
  bool passwordUnread(const Camera& camera) const { return unreadPassword_.contains(camera.id()); }
  // The password held for a camera id (tests).
  std::shared_ptr<const Secret> _passwordOf(const QString& id) const { return passwords_.value(id); }
  bool hasNoPassword(const Camera& camera) const { return noPassword_.contains(camera.id()); }
  QCoro::Task<> retry(Camera camera);
  QCoro::Task<bool> revealSerial(QString serial);
  void dispose();

  bool loading() const { return loading_; }
  std::optional<QString> error() const { return error_; }
  const QList<Camera>& allCameras() const { return allCameras_; }
  const QList<Site>& sites() const { return sites_; }
  bool limited() const { return limited_; }
  const QString& site() const { return site_; }
  const WallLayout& layout() const { return layout_; }
  bool layoutRemembered() const { return layoutRemembered_; }
  int page() const { return page_; }
  std::optional<QString> selected() const { return selected_; }
  std::optional<ZoomedFrom> zoomedFrom() const { return zoomedFrom_; }
  int tour() const { return tour_; }
  const QString& boundSite() const { return boundSite_; }
  int maxCells() const { return maxCells_; }
  bool resting(const QString& serial) const { return resting_.contains(serial); }
  // A load, refresh or wall update is under way.
  bool busy() const { return loading_ || refreshing_ || *applying_ > 0; }

  // Navigation (wall_navigation.cpp).
  QList<Camera> cameras() const;
  QList<std::optional<Camera>> tiles() const;
  int pages() const;
  // The pages of the layout the wall is arranged in: while a camera is enlarged, the one the wall
  // goes back to.
  int arrangedPages() const;
  QList<WallLayout> layouts() const;
  bool arranged() const { return !order_.isEmpty(); }
  QString siteName() const;
  QList<SiteOption> siteOptions() const;
  bool inTrouble(const Camera& camera) const;
  int troubleElsewhere() const;
  QList<Camera> troubleOffPage() const;
  TileCounts counts() const;
  QCoro::Task<> chooseSite(QString key);
  QCoro::Task<> chooseLayout(WallLayout entry);
  void goToPage(int page);
  void select(std::optional<QString> serial);
  void reveal(const Camera& camera);
  void toggleZoom(const Camera& camera);
  QCoro::Task<> swap(QString dragged, QString target);
  QCoro::Task<> resetOrder();
  QCoro::Task<> setTour(int seconds);
  void tourStep();
  // Keyboard moves (wall_moves.cpp): selects the nearest camera in the direction (dx, dy), or
  // the page's first camera when none of this page is selected; false when nothing was selected.
  bool moveSelection(int dx, int dy);
  void exitZoom();

  // Installed by the wall screen of the main window.
  std::function<HoldSets()> holds;
  // The present local time; tests put their own clock here.
  std::function<QDateTime()> now_ = [] { return QDateTime::currentDateTime(); };

 signals:
  void changed();

 private:
  QString _siteOf(const Camera& camera) const;
  // The serials on the current page, and inTrouble against them (callers over many cameras
  // work the page out once).
  QSet<QString> _pageSerials() const;
  bool _inTrouble(const Camera& camera, const QSet<QString>& page) const;
  void _restoreLayout();
  void _restoreOrder();
  QString _layoutKey() const;
  QString _orderKey() const;
  void _armTour();
  std::optional<QString> _read(const QString& key);
  void _write(const QString& key, const QString& value);
  void _flush();
  QCoro::Task<> _fetchPassword(Camera camera);
  QCoro::Task<> _refresh();
  bool _wakeRested();
  void _onStatus();
  void _onVideoPhase();
  // `changed` now, or once later in this pass of the event loop (merged with any now before it).
  void _notify();
  void _notifySoon();
  void _spawnApply(QSet<QString> without = {});
  void _wipePasswords();

  const QString boundSite_;
  const std::optional<QString> screenSite_;
  const std::optional<QString> screenLayout_;
  const int from_;
  const int maxCells_;
  _FileMap prefs_;
  CamerasRepository* repository_;
  QPointer<WallVideo> video_;

  bool loading_ = true;
  std::optional<QString> error_;
  QList<Camera> allCameras_;
  QList<Site> sites_;
  bool limited_ = false;
  QString site_;
  WallLayout layout_;
  bool layoutRemembered_ = false;
  int page_ = 0;
  std::optional<QString> selected_;
  std::optional<ZoomedFrom> zoomedFrom_;
  QStringList order_;
  QHash<QString, std::shared_ptr<Secret>> passwords_;  // a null value: the cloud holds none
  QSet<QString> noPassword_;
  QSet<QString> unreadPassword_;
  QHash<QString, QDateTime> resting_;
  bool refreshing_ = false;
  int tour_ = 0;
  int applyGeneration_ = 0;
  std::shared_ptr<int> applying_ = std::make_shared<int>(0);
  QTimer* refreshTimer_ = nullptr;
  QTimer* tourTimer_ = nullptr;
  bool disposed_ = false;
  bool notifyPending_ = false;
  QList<QMetaObject::Connection> videoConnections_;
};
