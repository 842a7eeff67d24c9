// How the operator moves around the wall model: the cameras of the site choice in the operator's
// order, pages, selection, enlarging, the tour, and the figures the bars and menus show.
#include <QTimer>

#include "app/wall/wall_controller.h"

namespace {

const QString kNoSite = QStringLiteral("__none__");
constexpr int kMostPages = 1'048'576;

}  // namespace

// A site id that is missing from the site list counts as no site, so such a camera still turns up
// under one of the choices.
QString WallController::_siteOf(const Camera& camera) const {
  if (camera.siteId() &&
      std::any_of(sites_.cbegin(), sites_.cend(), [&](const Site& s) { return s.id == *camera.siteId(); }))
    return *camera.siteId();
  return kNoSite;
}

// Filters by site, then puts cameras named in the stored order first and the rest after them as
// the cloud lists them. With cameras A, B, C, D and the order C, A the result is C, A, B, D.
// Serials in the order that match no camera here are ignored.
QList<Camera> WallController::cameras() const {
  QList<Camera> chosen;
  for (const auto& camera : allCameras_)
    if (site_.isEmpty() || _siteOf(camera) == site_) chosen.append(camera);
  if (order_.isEmpty()) return chosen;
  QHash<QString, int> position;
  for (int i = 0; i < order_.size(); ++i) position.insert(order_[i], i);  // a repeat takes its last place
  QList<Camera> ordered;
  for (const auto& camera : chosen)
    if (position.contains(camera.serial())) ordered.append(camera);
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Camera& a, const Camera& b) {
    return position.value(a.serial()) < position.value(b.serial());
  });
  for (const auto& camera : chosen)
    if (!position.contains(camera.serial())) ordered.append(camera);
  return ordered;
}

// The list has one entry per cell, with empty ones past the last camera. Ten cameras in four cells
// on page 2 (counted from 0) give cameras 8 and 9, then two empty cells.
QList<std::optional<Camera>> WallController::tiles() const {
  const auto all = cameras();
  const int n = layout_.cells();
  QList<std::optional<Camera>> out;
  for (int i = 0; i < n; ++i) {
    const qsizetype at = qsizetype(page_) * n + i;
    out.append(at < all.size() ? std::optional<Camera>(all[at]) : std::nullopt);
  }
  return out;
}

int WallController::pages() const {
  const qsizetype count = cameras().size();
  const int n = layout_.cells();
  // Rounds up: ten cameras in four cells make (10 + 3) / 4 = 3 pages. No cameras still make one
  // page, which keeps the upper bound pages() - 1 at 0 or above for the callers that clamp to it.
  return int(std::clamp<qsizetype>((count + n - 1) / n, 1, kMostPages));
}

// With ten cameras and one enlarged out of a four-cell layout this answers 3, while pages() counts
// one-cell pages and answers 10.
int WallController::arrangedPages() const {
  if (!zoomedFrom_) return pages();
  const qsizetype count = cameras().size();
  const int n = zoomedFrom_->layout.cells();
  return int(std::clamp<qsizetype>((count + n - 1) / n, 1, kMostPages));
}

QList<WallLayout> WallController::layouts() const {
  QList<WallLayout> out;
  for (const auto& entry : wallLayouts())
    if (entry.cells() <= maxCells_) out.append(entry);
  return out;
}

QString WallController::_layoutKey() const {
  return site_.isEmpty() ? QStringLiteral("twk_vaviviz_layout") : QStringLiteral("twk_vaviviz_layout_") + site_;
}

QString WallController::_orderKey() const {
  return site_.isEmpty() ? QStringLiteral("twk_vaviviz_order") : QStringLiteral("twk_vaviviz_order_") + site_;
}

void WallController::_restoreOrder() {
  const QString stored = _read(_orderKey()).value_or(QString());
  // Splitting an empty string would give a list with one empty entry, and arranged() would then
  // report an order that does not exist.
  order_ = stored.isEmpty() ? QStringList() : stored.split(QLatin1Char(','));
}

// A stored id counts only if its layout fits within maxCells_. Otherwise the layout is fitted to
// the camera count: 20 cameras with maxCells_ 16 get "16" and a second page. The count comes from
// cameras(), so site_ must be set first.
void WallController::_restoreLayout() {
  const auto stored = _read(_layoutKey());
  if (stored) {
    for (const auto& entry : layouts()) {
      if (entry.id == *stored) {
        layout_ = entry;
        layoutRemembered_ = true;
        return;
      }
    }
  }
  layout_ = fitLayout(int(cameras().size()), std::min(maxCells_, 36));
  layoutRemembered_ = false;
}

QCoro::Task<> WallController::chooseSite(QString key) {
  if (key == site_) co_return;
  zoomedFrom_.reset();
  // The preference keys and cameras() both read site_, so it changes before the order and layout
  // are restored; otherwise the old site's choices would be loaded.
  site_ = key;
  page_ = 0;
  selected_.reset();
  _write(QStringLiteral("twk_vaviviz_site"), key);
  _restoreOrder();
  _restoreLayout();
  _notify();
  QCoro::Task<> applying = _apply();
  co_await applying;
}

QCoro::Task<> WallController::chooseLayout(WallLayout entry) {
  zoomedFrom_.reset();
  // The first camera shown stays in view: page 2 of nine cells starts at camera 18, and in four
  // cells that is page 18 / 4 = 4, showing 16 to 19. While a camera is enlarged, the page number
  // is its own index, so the new layout opens on it.
  const int first = page_ * layout_.cells();
  layout_ = entry;
  layoutRemembered_ = true;
  page_ = std::clamp(first / layout_.cells(), 0, pages() - 1);
  _write(_layoutKey(), entry.id);
  _notify();
  QCoro::Task<> applying = _apply();
  co_await applying;
}

void WallController::goToPage(int page) {
  // Clamping lets callers pass one page too many or too few; at either end the request becomes the
  // current page and nothing happens.
  page = std::clamp(page, 0, pages() - 1);
  if (page == page_) return;
  zoomedFrom_.reset();
  page_ = page;
  _notify();
  _spawnApply();
}

void WallController::select(std::optional<QString> serial) {
  if (serial == selected_) return;
  selected_ = std::move(serial);
  _notify();
}

void WallController::reveal(const Camera& camera) {
  const auto all = cameras();
  const auto found =
      std::find_if(all.cbegin(), all.cend(), [&](const Camera& c) { return c.serial() == camera.serial(); });
  // A camera outside the current site choice is not found, and neither selection nor page changes.
  if (found == all.cend()) return;
  selected_ = camera.serial();
  const int page = int(found - all.cbegin()) / layout_.cells();
  if (zoomedFrom_ || page != page_) {
    zoomedFrom_.reset();
    page_ = page;
    _spawnApply();
  }
  _notify();
}

// Enlarging is a switch to the one-cell layout with the camera's index as page number, so camera
// 13 becomes page 13 and the usual paging shows it. The layout and page to go back to are kept in
// zoomedFrom_ and must be saved before they are overwritten. A second call goes back, whichever
// camera is passed.
void WallController::toggleZoom(const Camera& camera) {
  if (!zoomedFrom_) {
    if (layout_.cells() == 1) return;
    const auto all = cameras();
    const auto found =
        std::find_if(all.cbegin(), all.cend(), [&](const Camera& c) { return c.serial() == camera.serial(); });
    if (found == all.cend()) return;
    zoomedFrom_ = ZoomedFrom{layout_, page_};
    layout_ = layoutById(QStringLiteral("1"));
    page_ = int(found - all.cbegin());
    selected_ = camera.serial();
  } else {
    layout_ = zoomedFrom_->layout;
    page_ = zoomedFrom_->page;
    zoomedFrom_.reset();
  }
  _notify();
  _spawnApply();
}

// Exchanges two cameras and stores the whole resulting sequence for this site choice, not just the
// pair. Equal serials, an enlarged camera or a serial outside the choice leave everything
// unchanged.
QCoro::Task<> WallController::swap(QString dragged, QString target) {
  if (dragged == target || zoomedFrom_) co_return;
  QStringList serials;
  for (const auto& camera : cameras()) serials.append(camera.serial());
  const qsizetype a = serials.indexOf(dragged), b = serials.indexOf(target);
  if (a < 0 || b < 0) co_return;
  serials.swapItemsAt(a, b);
  order_ = serials;
  _write(_orderKey(), serials.join(QLatin1Char(',')));
  _notify();
  QCoro::Task<> applying = _apply();
  co_await applying;
}

QCoro::Task<> WallController::resetOrder() {
  if (order_.isEmpty()) co_return;
  order_.clear();
  _write(_orderKey(), QString());
  _notify();
  QCoro::Task<> applying = _apply();
  co_await applying;
}

QCoro::Task<> WallController::setTour(int seconds) {
  // Other intervals than these turn the tour off.
  tour_ = (seconds == 0 || seconds == 15 || seconds == 30 || seconds == 60) ? seconds : 0;
  _armTour();
  _notify();
  _write(QStringLiteral("twk_vaviviz_tour"), QString::number(tour_));
  co_return;
}

// Starting the timer again begins a full interval, so a new choice takes effect from now. The
// timer is made on first need and reused.
void WallController::_armTour() {
  if (tourTimer_) tourTimer_->stop();
  if (tour_ <= 0 || disposed_) return;
  if (!tourTimer_) {
    tourTimer_ = new QTimer(this);
    connect(tourTimer_, &QTimer::timeout, this, &WallController::tourStep);
  }
  tourTimer_->start(std::chrono::seconds(tour_));
}

void WallController::tourStep() {
  // The tour pauses without stopping its timer: once the selection is cleared or the enlarged
  // camera closed, the next tick turns the page.
  if (zoomedFrom_ || selected_ || loading_ || pages() <= 1) return;
  page_ = (page_ + 1) % pages();
  _notify();
  _spawnApply();
}

// ---- figures ------------------------------------------------------------------------------------

QString WallController::siteName() const {
  auto nameOfSite = [&](const QString& id) -> std::optional<QString> {
    for (const auto& s : sites_)
      if (s.id == id) return s.name;
    return std::nullopt;
  };
  if (!boundSite_.isEmpty()) return nameOfSite(boundSite_).value_or(QStringLiteral("This site"));
  if (limited_ && sites_.size() == 1) return sites_.first().name;
  if (site_.isEmpty()) {
    if (sites_.isEmpty()) return QStringLiteral("All cameras");
    return limited_ ? QStringLiteral("All my sites") : QStringLiteral("All sites");
  }
  if (site_ == kNoSite) return QStringLiteral("No site");
  return nameOfSite(site_).value_or(QStringLiteral("All sites"));
}

QList<SiteOption> WallController::siteOptions() const {
  if (sites_.isEmpty() || !boundSite_.isEmpty()) return {};
  QHash<QString, int> count, trouble;
  int allTrouble = 0;
  const QSet<QString> page = _pageSerials();
  for (const auto& camera : allCameras_) {
    const QString key = _siteOf(camera);
    count[key] += 1;
    if (_inTrouble(camera, page)) {
      trouble[key] += 1;
      ++allTrouble;
    }
  }
  QList<SiteOption> entries;
  for (const auto& s : sites_) entries.append({s.id, s.name, count.value(s.id), trouble.value(s.id)});
  // With a single site there is nothing to choose between; an empty list says so, as it does above
  // for a bound wall.
  if (limited_ && entries.size() == 1) return {};
  QList<SiteOption> out;
  out.append({QString(), limited_ ? QStringLiteral("All my sites") : QStringLiteral("All sites"),
              int(allCameras_.size()), allTrouble});
  out.append(entries);
  if (count.value(kNoSite) > 0)
    out.append({kNoSite, QStringLiteral("No site"), count.value(kNoSite), trouble.value(kNoSite)});
  return out;
}

QSet<QString> WallController::_pageSerials() const {
  QSet<QString> out;
  for (const auto& cell : tiles())
    if (cell) out.insert(cell->serial());
  return out;
}

// A camera on the page is judged by its video status, and one without a status yet is not in
// trouble. Off the page the cloud's online flag decides.
bool WallController::_inTrouble(const Camera& camera, const QSet<QString>& page) const {
  if (page.contains(camera.serial())) {
    const auto status = statusOf(camera.serial());
    return status && status->failed();
  }
  return !camera.online();
}

bool WallController::inTrouble(const Camera& camera) const { return _inTrouble(camera, _pageSerials()); }

// When all sites are chosen, no camera is elsewhere and the answer is 0.
int WallController::troubleElsewhere() const {
  if (site_.isEmpty()) return 0;
  const QSet<QString> page = _pageSerials();
  int n = 0;
  for (const auto& camera : allCameras_)
    if (_siteOf(camera) != site_ && _inTrouble(camera, page)) ++n;
  return n;
}

QList<Camera> WallController::troubleOffPage() const {
  const QSet<QString> page = _pageSerials();
  QList<Camera> out;
  for (const auto& camera : cameras())
    if (!page.contains(camera.serial()) && _inTrouble(camera, page)) out.append(camera);
  return out;
}

// Empty cells, cameras without a status and states not listed here are left out, so the three
// figures can add up to less than the cameras on the page.
TileCounts WallController::counts() const {
  TileCounts out;
  for (const auto& cell : tiles()) {
    if (!cell) continue;
    const auto status = statusOf(cell->serial());
    if (!status) continue;
    const QString& state = status->state;
    if (state == QLatin1String("live"))
      ++out.live;
    else if (state == QLatin1String("offline") || state == QLatin1String("authFailed") ||
             state == QLatin1String("error"))
      ++out.notPlaying;
    else if (state == QLatin1String("queued") || state == QLatin1String("connecting") ||
             state == QLatin1String("authenticating") || state == QLatin1String("starting") ||
             state == QLatin1String("reconnecting"))
      ++out.connecting;
  }
  return out;
}
