/*
 * Lets the user pick a point on a web map laid over the window, and returns its coordinates and
 * address to a coroutine, or nothing if the picker is closed without a choice. pickPlace makes a
 * _PickerDialog and waits for its closed signal, while the dialog loads the HTML from _mapPage
 * into a web view. The page reports in JSON text through the bridge script and _MapHost to
 * _onMessage, which sets ready_, error_ or place_; _update then derives what is shown from those
 * fields. finish must store the result before it emits closed, because pickPlace reads it at that
 * moment.
 */
#include "app/map/location_picker.h"

#include <unistd.h>

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "app/platform/cloud_origin.h"
#include "app/platform/file_map.h"
#include "app/platform/folders.h"
#include "app/platform/log.h"
#include "app/ui/bar_button.h"
#include "app/ui/icon_view.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

// Starting point of the map where the caller gives no coordinate; latitude and longitude fall back
// separately.
constexpr double kDefaultLatitude = 6.2907;
constexpr double kDefaultLongitude = -10.7605;
const QString kCannotOpen = QStringLiteral("The map could not be opened on this PC.");
const QString kCannotLoad = QStringLiteral("The map could not be loaded.");
const QString kNoTiles = QStringLiteral("The map did not load. Check this PC’s internet connection.");

// The environment variable wins over settings.json, but one holding nothing except spaces counts
// as unset. The result is trimmed, and empty when neither source has a value.
QString setting(const char* variable, const QString& key) {
  const QString fromEnvironment = qEnvironmentVariable(variable);
  if (!fromEnvironment.trimmed().isEmpty()) return fromEnvironment.trimmed();
  _FileMap settings(QStringLiteral("settings.json"));
  return settings.read(key).value_or(QString()).trimmed();
}

// The page's messages arrive here over the web channel, as text.
class _MapHost : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Called from the page's JavaScript as host.post; it only re-emits the text, so parsing and
  // checking are left to _PickerDialog::_onMessage.
  Q_INVOKABLE void post(const QString& text) { emit message(text); }
 signals:
  void message(const QString& text);
};

// Pop-up windows of the page are refused.
class _MapWebPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // A null return tells the web engine that no window was made, so the request is dropped.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The page posts to the host the way an embedded browser's message channel takes it
// (`window.chrome.webview.postMessage`); here that call goes over the web channel, queued until
// the channel is up.
QString bridgeScript() {
  // Qt's own client script, which defines the QWebChannel class used below. Without it the page
  // could not report anything, so the empty return makes mapProfile fail.
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel.open(QIODevice::ReadOnly)) return {};
  // Strings are posted as they are and objects as JSON, so the host receives text either way. host
  // is set only in the channel's callback; until then messages wait in queue and are then sent in
  // their original order. If the transport is not there yet, connect returns false and runs again
  // at DOMContentLoaded.
  return QString::fromUtf8(channel.readAll()) + QStringLiteral(R"JS(
(function () {
  var queue = [], host = null;
  function connect() {
    if (host || typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, function (channel) {
      host = channel.objects.host;
      queue.forEach(function (t) { host.post(t); });
      queue = [];
    });
    return true;
  }
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (m) {
      var text = typeof m === 'string' ? m : JSON.stringify(m);
      if (host) host.post(text); else queue.push(text);
    }
  };
  if (!connect()) document.addEventListener('DOMContentLoaded', connect);
})();
)JS");
}

// The web engine refuses to run as root with its sandbox on and ends the whole process. The
// map is not worth the station: as root the sandbox is switched off before the engine starts,
// unless whoever started the station already decided.
void startWebEngineAsRoot() {
  // Only the first call decides, even if mapProfile fails afterwards and is called again.
  static bool decided = false;
  if (decided) return;
  decided = true;
  if (geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") ||
      qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QLatin1String("--no-sandbox")))
    return;
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  _log(QStringLiteral("running as root: the map's web engine starts without its sandbox"));
}

// The web engine's profile for the map, made once per process with its data under the
// application's folder; a failed set-up is tried again by the next picker.
QWebEngineProfile* mapProfile() {
  // The application object owns the profile, and the QPointer turns null if it is deleted. It is
  // assigned only at the end, so a failed attempt leaves it null and the next call starts over.
  static QPointer<QWebEngineProfile> profile;
  if (profile) return profile;
  startWebEngineAsRoot();
  const QString folder = appDataFolder() + QStringLiteral("/Tarnwick/Vaviviz/map");
  if (!QDir().mkpath(folder)) return nullptr;
  // A profile with a storage name keeps its data on disk; one made without a name would be off the
  // record. The application is its parent so that it outlives each picker's page.
  auto* made = new QWebEngineProfile(QStringLiteral("vaviviz-map"), QCoreApplication::instance());
  made->setPersistentStoragePath(folder);
  made->setCachePath(folder + QStringLiteral("/cache"));
  const QString bridge = bridgeScript();
  if (bridge.isEmpty()) {
    // Not yet stored in the static pointer, so the half-made profile has to be deleted here.
    delete made;
    return nullptr;
  }
  QWebEngineScript script;
  script.setName(QStringLiteral("vaviviz-host"));
  script.setSourceCode(bridge);
  // Runs before the page's own scripts, so window.chrome.webview exists by the time they call
  // send.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // An isolated world would have its own window object and the page would not see postMessage.
  // _start puts the web channel in this same world.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  made->scripts()->insert(script);
  profile = made;
  return profile;
}

// The fewest digits that read back as the same double, with a point as decimal mark whatever the
// locale, so the text is a valid JavaScript number: 6.2907 gives "6.2907".
QString number(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

}  // namespace

QString mapScriptOrigin() {
  return acceptableOrigin(setting("TWK_VAVIVIZ_MAP_SCRIPT_ORIGIN", QStringLiteral("twk_vaviviz_map_script_origin")));
}

QString mapKey() { return setting("TWK_VAVIVIZ_MAP_KEY", QStringLiteral("twk_vaviviz_map_key")); }

// Looks up the origin and key, then leaves the building to _mapPage, whose result depends on its
// arguments alone.
QString mapPage(std::optional<double> latitude, std::optional<double> longitude) {
  return _mapPage(latitude, longitude, mapScriptOrigin(), mapKey());
}

QString _mapPage(std::optional<double> latitude, std::optional<double> longitude, const QString& origin,
                 const QString& key) {
  // A pin counts as given only with both coordinates. The page then opens at zoom 17 and reports
  // the pin at once; otherwise it opens at 13 and reports none until the user places it.
  const bool given = latitude.has_value() && longitude.has_value();
  const QString start =
      QStringLiteral("{\"lat\": %1, \"lng\": %2}")
          .arg(number(latitude.value_or(kDefaultLatitude)), number(longitude.value_or(kDefaultLongitude)));
  const QString src = origin + QStringLiteral("/maps/api/js?key=") + QString::fromUtf8(QUrl::toPercentEncoding(key)) +
                      QStringLiteral("&libraries=places&callback=init");
  // The script location goes into an attribute: quotes and angle brackets escaped.
  const QString attribute = src.toHtmlEscaped();
  // The four values must go in through one arg call, which replaces the markers in a single pass.
  // A key "a/b" is encoded as "a%2Fb", and a chained arg would take its "%2" for a marker. In the
  // page, the map script calls init once loaded. tell sends a pin twice: first with the
  // coordinates as its address, so the place is usable immediately, then with the street address
  // if the geocoder finds one.
  return QStringLiteral(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>
html, body, #map { margin: 0; padding: 0; width: 100%; height: 100%; background: #05070A; }
body { font-family: "Segoe UI", Arial, sans-serif; }
#bar { position: absolute; top: 12px; left: 12px; right: 12px; display: flex; gap: 8px; z-index: 5; }
#q { flex: 1; padding: 9px 12px; border-radius: 8px; border: 1px solid rgba(255,255,255,0.18);
     background: rgba(10,13,18,0.92); color: #E8EDF4; font: 14px "Segoe UI", Arial, sans-serif; }
#type { padding: 9px 14px; border-radius: 8px; border: 1px solid rgba(255,255,255,0.18);
        background: rgba(10,13,18,0.92); color: #E8EDF4; font: 14px "Segoe UI", Arial, sans-serif; cursor: pointer; }
</style></head>
<body>
<div id="map"></div>
<div id="bar"><input id="q" placeholder="Search for an address or a landmark, then drag the pin to the exact spot"><button id="type">Street map</button></div>
<script>
var start = %1;
var startZoom = %2;
var given = %3;
var map, marker, geocoder;
function send(m) { window.chrome.webview.postMessage(m); }
window.gm_authFailure = function () { send({type: 'failed'}); };
window.addEventListener('error', function () { send({type: 'failed'}); });
function tell(pan) {
  var p = marker.getPosition();
  if (pan) map.panTo(p);
  var lat = p.lat(), lng = p.lng();
  send({type: 'pin', lat: lat, lng: lng, address: lat.toFixed(6) + ', ' + lng.toFixed(6)});
  geocoder.geocode({location: p}, function (results, status) {
    if (status === 'OK' && results && results[0])
      send({type: 'pin', lat: lat, lng: lng, address: results[0].formatted_address});
  });
}
function init() {
  map = new google.maps.Map(document.getElementById('map'), {
    center: start, zoom: startZoom, mapTypeId: 'hybrid', streetViewControl: false,
    mapTypeControl: false, fullscreenControl: false, zoomControl: true, gestureHandling: 'greedy'
  });
  geocoder = new google.maps.Geocoder();
  marker = new google.maps.Marker({position: start, map: map, draggable: true});
  marker.addListener('dragend', function () { tell(false); });
  map.addListener('click', function (e) { marker.setPosition(e.latLng); tell(false); });
  google.maps.event.addListenerOnce(map, 'tilesloaded', function () { send({type: 'ready'}); });
  var type = document.getElementById('type');
  type.addEventListener('click', function () {
    if (map.getMapTypeId() === 'hybrid') { map.setMapTypeId('roadmap'); type.textContent = 'Satellite'; }
    else { map.setMapTypeId('hybrid'); type.textContent = 'Street map'; }
  });
  try {
    var search = new google.maps.places.Autocomplete(document.getElementById('q'), {fields: ['geometry']});
    search.addListener('place_changed', function () {
      var place = search.getPlace();
      if (!place || !place.geometry || !place.geometry.location) return;
      marker.setPosition(place.geometry.location);
      map.setZoom(18);
      tell(true);
    });
  } catch (e) {
    send({type: 'nosearch'});
  }
  if (given) tell(false);
}
</script>
<script async src="%4" onerror="send({type: 'failed'})"></script>
</body></html>
)HTML")
      .arg(start, QString::number(given ? 17 : 13), given ? QStringLiteral("true") : QStringLiteral("false"),
           attribute);
}

// ---- _PickerDialog ----------------------------------------------------------------------------

_PickerDialog::_PickerDialog(QWidget* window, QString title, std::optional<double> latitude,
                             std::optional<double> longitude, std::chrono::milliseconds loadLimit)
    : QWidget(window), loadLimit_(loadLimit) {
  setObjectName(QStringLiteral("pickerDialog"));
  setGeometry(window->rect());
  setFocusPolicy(Qt::StrongFocus);
  // A child widget does not follow its parent's size by itself; eventFilter does that.
  window->installEventFilter(this);
  QPointer<_PickerDialog> self(this);

  header_ = new QWidget(this);
  auto* headRow = new QHBoxLayout(header_);
  headRow->setContentsMargins(16, 8, 8, 8);
  headRow->setSpacing(10);
  headRow->addWidget(new ui::IconView(QStringLiteral("place"), ui::pal::accentLight, 20, header_));
  title_ = new ui::TextLine(std::move(title), ui::T::title(ui::pal::text), header_);
  headRow->addWidget(title_, 1);
  cancel_ = new ui::BarButton({ui::icon::close,
                               QStringLiteral("Close without setting a location"),
                               QStringLiteral("Cancel"),
                               false,
                               {},
                               [self] {
                                 if (self) self->finish(std::nullopt);
                               }},
                              header_);
  cancel_->setObjectName(QStringLiteral("pickerCancel"));
  headRow->addWidget(cancel_);

  body_ = new QWidget(this);
  cover_ = new QWidget(body_);
  // A plain child widget paints no background, and the half-loaded page would show through around
  // the spinner.
  cover_->setAutoFillBackground(true);
  QPalette coverPal = cover_->palette();
  coverPal.setColor(QPalette::Window, ui::pal::windowBackground);
  cover_->setPalette(coverPal);
  auto* coverLayout = new QVBoxLayout(cover_);
  coverLayout->addStretch(1);
  coverLayout->addWidget(new ui::Spinner(28, ui::pal::accentLight, 2.5, cover_), 0, Qt::AlignCenter);
  coverLayout->addStretch(1);
  failure_ = new QWidget(body_);
  auto* failureLayout = new QVBoxLayout(failure_);
  failureLayout->addStretch(1);
  auto* mapSign = new ui::IconView(QStringLiteral("map"), ui::pal::textDim, 36, failure_);
  mapSign->setFixedSize(40, 40);
  failureLayout->addWidget(mapSign, 0, Qt::AlignCenter);
  failureWords_ = new ui::TextBlock(QString(), ui::T::body(ui::pal::text), failure_, false, Qt::AlignHCenter);
  failureWords_->setObjectName(QStringLiteral("pickerError"));
  failureLayout->addWidget(failureWords_);
  failureLayout->addWidget(
      new ui::TextBlock(QStringLiteral("You can still send the emergency and say where the camera is in words."),
                        ui::T::body(ui::pal::textSecondary), failure_, false, Qt::AlignHCenter));
  failureLayout->addStretch(1);

  footer_ = new QWidget(this);
  auto* footRow = new QHBoxLayout(footer_);
  footRow->setContentsMargins(16, 10, 12, 12);
  footRow->setSpacing(10);
  footRow->addWidget(new ui::IconView(QStringLiteral("push_pin"), ui::pal::textSecondary, 20, footer_));
  footerWords_ = new ui::TextBlock(QString(), ui::T::body(ui::pal::text), footer_);
  footerWords_->setObjectName(QStringLiteral("pickerPlace"));
  // Room for two lines of address; the footer has a fixed height.
  footerWords_->setMaximumHeight(int(ui::T::body().lineSpacing() * 2) + 2);
  footRow->addWidget(footerWords_, 1);
  // Made without an action, since there is no place yet; _update gives it one when the first pin
  // arrives.
  use_ = new ui::BarButton({QStringLiteral("check"),
                            QStringLiteral("Save where the pin is as this camera’s location"),
                            QStringLiteral("Use this location"),
                            false,
                            ui::pal::accentLight,
                            {},
                            true},
                           footer_);
  use_->setObjectName(QStringLiteral("pickerUse"));
  footRow->addWidget(use_);

  // Hides the failure panel and lays out the parts before the first show. _start comes last
  // because it may call _update itself, which touches the widgets made above.
  _update();
  show();
  raise();
  setFocus();
  _start(latitude, longitude);
}

_PickerDialog::~_PickerDialog() {
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  // The page goes before the profile it belongs to, which lives for the process.
  if (view_) delete view_->page();
}

void _PickerDialog::_start(std::optional<double> latitude, std::optional<double> longitude) {
  // On failure view_ and loadTimer_ stay null, which is why the other methods test them before
  // use.
  QWebEngineProfile* profile = mapProfile();
  if (!profile) {
    error_ = kCannotOpen;
    _update();
    return;
  }
  view_ = new QWebEngineView(body_);
  auto* page = new _MapWebPage(profile, view_);
  // The engine's default is white, which would flash before the page's dark style applies.
  page->setBackgroundColor(ui::pal::windowBackground);
  // Host and channel are children of the page and are deleted with it.
  auto* host = new _MapHost(page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("host"), host);
  // Set before setHtml, so that the transport is there when the bridge script looks for it.
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QPointer<_PickerDialog> self(this);
  connect(host, &_MapHost::message, this, [self](const QString& text) {
    if (self) self->_onMessage(text);
  });
  // A renderer that cannot start or dies takes the map with it, never the station.
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [self](QWebEnginePage::RenderProcessTerminationStatus status, int) {
            // A normal exit is not a failure, and nothing is shown once the picker has finished.
            // ready_ is not tested: a renderer that dies after the map appeared also brings up the
            // message.
            if (!self || self->done_ || status == QWebEnginePage::NormalTerminationStatus) return;
            self->error_ = kCannotOpen;
            self->_update();
          });
  view_->setPage(page);
  // The page's own scripts may load from the configured origin; the page itself has none.
  const QString origin = mapScriptOrigin();
  page->setHtml(mapPage(latitude, longitude), QUrl(origin.isEmpty() ? QStringLiteral("about:blank") : origin + '/'));
  started_ = true;
  loadTimer_ = new QTimer(this);
  loadTimer_->setSingleShot(true);
  connect(loadTimer_, &QTimer::timeout, this, [self] {
    // A map that is ready needs no message, and an error already set is more exact than this
    // general one.
    if (!self || self->ready_ || self->error_) return;
    self->error_ = kNoTiles;
    self->_update();
  });
  loadTimer_->start(int(loadLimit_.count()));
  _update();
}

void _PickerDialog::_onMessage(const QString& text) {
  // deleteLater leaves the dialog alive for a while after finish, and the page may still post in
  // that time.
  if (done_) return;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject m = doc.object();
  const QString type = m.value(QLatin1String("type")).toString();
  if (type == QLatin1String("ready")) {
    // error_ is not cleared here, so a failure reported earlier stays on screen.
    ready_ = true;
  } else if (type == QLatin1String("failed")) {
    // Any uncaught script error in the page ends up here too, even after ready. place_ is kept, so
    // a pin already reported can still be used.
    error_ = kCannotLoad;
  } else if (type == QLatin1String("pin")) {
    const QJsonValue lat = m.value(QLatin1String("lat")), lng = m.value(QLatin1String("lng"));
    // A pin without two numbers is dropped and the previous place stands.
    if (!lat.isDouble() || !lng.isDouble()) return;
    const QJsonValue address = m.value(QLatin1String("address"));
    // Each pin replaces the last. The same spot may arrive first as "6.290700, -10.760500" and
    // then with its street address.
    place_ = PickedPlace{lat.toDouble(), lng.toDouble(), address.isString() ? address.toString() : QString()};
  } else {
    // Includes "nosearch": the map works without the search box, so nothing changes.
    return;
  }
  _update();
}

QString _PickerDialog::footerText() const {
  if (place_) return place_->address;
  return QStringLiteral("Search, or click the map, then drag the pin onto the camera’s exact spot.");
}

// Callers change the state fields and then call this. An error shows the failure panel alone,
// loading shows the cover over the view, and ready shows the view.
void _PickerDialog::_update() {
  failure_->setVisible(error_.has_value());
  failureWords_->setText(error_.value_or(QString()));
  // While loading, the view is covered rather than hidden: the engine treats the page of a hidden
  // view as not visible, and "ready" waits for the map's tiles.
  if (view_) view_->setVisible(started_ && !error_);
  cover_->setVisible(!error_ && !ready_);
  // view_ is created after cover_ and would otherwise lie on top of it.
  if (!error_ && !ready_) cover_->raise();
  footerWords_->setText(footerText());
  QPointer<_PickerDialog> self(this);
  // The action is swapped only when a place appears, not for each pin. It reads place_ when
  // pressed, so it returns the latest pin.
  if (place_.has_value() != use_->enabledAction())
    use_->setOnPressed(place_ ? std::function<void()>([self] {
      if (self && self->place_) self->finish(self->place_);
    })
                              : std::function<void()>());
  // Called directly to place a view_ made since the last layout; the handler does not read its
  // event, so null will do.
  resizeEvent(nullptr);
}

// The one way out for the buttons, Escape and a click outside. The first call wins and later ones
// do nothing. Deletion is deferred because the call comes from inside an event handler of the
// dialog or its child.
void _PickerDialog::finish(std::optional<PickedPlace> place) {
  if (done_) return;
  done_ = true;
  result_ = std::move(place);
  if (loadTimer_) loadTimer_->stop();
  hide();
  emit closed();
  deleteLater();
}

QRect _PickerDialog::_card() const { return rect().adjusted(24, 24, -24, -24); }

void _PickerDialog::resizeEvent(QResizeEvent*) {
  const QRect card = _card();
  const int headH = 52, footH = 64;
  header_->setGeometry(card.left(), card.top(), card.width(), headH);
  // QRect::bottom is top + height - 1, hence the + 1. In a 1000 x 700 window the card is 952 x 652
  // at (24, 24): its bottom is 675, the footer starts at 612, and the body fills 76 to 611, 536
  // pixels high.
  footer_->setGeometry(card.left(), card.bottom() - footH + 1, card.width(), footH);
  body_->setGeometry(card.left(), card.top() + headH, card.width(), card.height() - headH - footH);
  // In body_'s own coordinates. View, cover and failure panel share the same area, and _update
  // decides which is seen.
  const QRect inner(QPoint(0, 0), body_->size());
  if (view_) view_->setGeometry(inner);
  cover_->setGeometry(inner);
  failure_->setGeometry(inner);
  update();
}

void _PickerDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Alpha 0xE6 is 230 of 255, about 90 percent, so the window behind stays faintly visible.
  p.fillRect(rect(), QColor::fromRgba(0xE6000000));
  QPainterPath path;
  path.addRoundedRect(QRectF(_card()), 14, 14);
  p.fillPath(path, ui::pal::surface);
  p.setPen(QPen(ui::pal::border, 1));
  p.drawPath(path);
}

bool _PickerDialog::eventFilter(QObject* watched, QEvent* event) {
  // setGeometry leads to resizeEvent, which lays out the card again. The filter returns false so
  // that the window still handles its own events.
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

// A press on the card that reaches this handler is accepted without effect and does not pass to
// the window behind.
void _PickerDialog::mousePressEvent(QMouseEvent* e) {
  // A click outside the card closes the picker without a place.
  if (!_card().contains(e->position().toPoint())) finish(std::nullopt);
}

void _PickerDialog::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return finish(std::nullopt);
  // The base class ignores the key, which lets it go on to the parent widget.
  QWidget::keyPressEvent(e);
}

QCoro::Task<std::optional<PickedPlace>> pickPlace(QWidget* context, std::optional<double> latitude,
                                                  std::optional<double> longitude, QString title) {
  // The dialog is laid over the whole top-level window, not just the widget given. It shows itself
  // and starts loading in its constructor.
  QPointer<_PickerDialog> dialog = new _PickerDialog(context->window(), std::move(title), latitude, longitude);
  auto result = std::make_shared<std::optional<PickedPlace>>();
  // Connected before the wait below, so this slot runs first and copies the result while the
  // dialog still exists. The coroutine then reads only the shared copy, which does not depend on
  // the dialog's lifetime.
  QObject::connect(dialog, &_PickerDialog::closed, dialog, [dialog, result] {
    if (dialog) *result = dialog->result();
  });
  co_await qCoro(dialog.data(), &_PickerDialog::closed);
  co_return *result;
}

#include "location_picker.moc"
