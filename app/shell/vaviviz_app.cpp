#include "app/shell/vaviviz_app.h"

#include <QCloseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/alerts/alert_feed.h"
#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/login/login_screen.h"
#include "app/platform/chime.h"
#include "app/platform/file_map.h"
#include "app/platform/guard.h"
#include "app/shell/signed_out_screen.h"
#include "app/shell/window_setup.h"
#include "app/video/wall_video.h"
#include "app/wall/screen_hub.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "threadkit/heap_trim.h"
#include "threadkit/tovo_thread_pool.h"

namespace {
const QString kMutedKey = QStringLiteral("twk_vaviviz_alerts_muted");

// The video of each sign-in starts and is let go one step after another: a sign-in's scenes
// are registered only once the previous sign-in's are gone, and a release waits for the start.

// The native pool's workers kept while signed out: a couple for the odd task. Its workers are made
// for the wall's cameras (connecting, logging in, playing), and each idle one keeps a thread and
// its stack.
constexpr size_t kSignedOutPoolWorkers = 2;

// A new sign-in's video starts once the previous one has let go of the compositor's scenes.
QCoro::Task<> _startVideo(QPointer<WallVideo> video, Future<> before, Promise<> done) {
  co_await before;
  // The workers a sign-out let go come back before the cameras ask for them (the pool grows by
  // itself only under a backlog, one worker at a time).
  TovoThreadPool::adjustExistingThreadCount(TovoThreadPool::kStartWorkers);
  if (video) {
    QCoro::Task<> starting = video->start();
    co_await starting;
  }
  done.resolve();
}

// A signed-out station keeps nothing of the wall: its cameras, devices, scenes and the pool
// workers made for them are let go, then the memory they used goes back to the system (off this
// thread: walking every arena of a wall's worth of freed frames takes about a tenth of a second).
QCoro::Task<> _releaseVideo(std::unique_ptr<WallVideo> video, Future<> before, Promise<> done) {
  co_await before;
  QCoro::Task<> disposing = video->dispose();
  co_await disposing;
  video.reset();
  TovoThreadPool::adjustExistingThreadCount(kSignedOutPoolWorkers);
  threadkit::trimHeapSoon();
  done.resolve();
}

// The window's close: every step before, then the current video's cameras.
QCoro::Task<> _disposeAfter(QPointer<WallVideo> video, Future<> before) {
  co_await before;
  if (!video) co_return;
  QCoro::Task<> disposing = video->dispose();
  co_await disposing;
}
}  // namespace

struct VavivizApp::_VavivizAppState {
  std::unique_ptr<WallVideo> video;             // one sign-in
  Future<> videoSteps = Future<>::completed();  // the last start or release of a video
  Future<> released = Future<>::completed();    // the last release of an earlier sign-in's video
  std::unique_ptr<CamerasRepository> cameras;
  std::unique_ptr<WallController> controller;  // one sign-in
  std::unique_ptr<AlertFeed> feed;             // one sign-in, main station only
  std::unique_ptr<ScreenHub> hub = std::make_unique<ScreenHub>();
  bool closing = false;
};

VavivizApp::VavivizApp(Session* session, std::optional<ScreenArgs> screen, QWidget* parent, VavivizAppOptions options)
    : QWidget(parent),
      session_(session),
      screen_(std::move(screen)),
      options_(std::move(options)),
      state_(std::make_unique<_VavivizAppState>()) {
  setObjectName(QStringLiteral("vavivizApp"));
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  connect(session_, &Session::changed, this, [this] { guarded([this] { _onSession(); }); });
  if (parent) paceRepaints(window());
  build();
}

VavivizApp::~VavivizApp() {
  if (window_) window_->removeEventFilter(this);
  // Views first: they hold pointers to the wall objects.
  delete content_.data();
  if (state_->controller) state_->controller->dispose();
}

bool VavivizApp::closing() const { return state_->closing; }
WallVideo* VavivizApp::video() const { return state_->video.get(); }
WallController* VavivizApp::controller() const { return state_->controller.get(); }
AlertFeed* VavivizApp::feed() const { return state_->feed.get(); }
ScreenHub* VavivizApp::hub() const { return state_->hub.get(); }

void VavivizApp::attachWindow(QWidget* window, bool maximise) {
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  maximise_ = maximise;
  window->installEventFilter(this);
  paceRepaints(window);
  if (window->isVisible()) {
    firstShowSeen_ = true;
    QTimer::singleShot(0, this, [this] {
      if (window_ && maximise_) window_->showMaximized();
      guarded([this] { _onSession(); });
    });
  }
}

bool VavivizApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  if (event->type() == QEvent::Close && !allowClose_) {
    // Prevent-close: the close request becomes our own orderly close.
    event->ignore();
    spawn(onWindowClose());
    return true;
  }
  if (event->type() == QEvent::Show && !firstShowSeen_) {
    firstShowSeen_ = true;
    QPointer<VavivizApp> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      if (self->window_ && self->maximise_) self->window_->showMaximized();
      guarded([self] { self->_onSession(); });
    });
  }
  return false;
}

void VavivizApp::_onSession() {
  _VavivizAppState& s = *state_;
  const SessionPhase phase = session_->phase();
  if (phase == SessionPhase::signedIn && !s.controller) {
    const double ratio = window_ ? window_->devicePixelRatioF() : 1.0;
    const int slotCount = _isScreen() ? 16 : 64;
    const bool seamless = qEnvironmentVariable("TWK_VAVIVIZ_SEAMLESS") == QLatin1String("1");
    s.video = std::make_unique<WallVideo>(slotCount, seamless, ratio, options_.makeEngine);
    // One repository over the process's one client serves every sign-in.
    if (!s.cameras) s.cameras = std::make_unique<CamerasRepository>(session_->client());
    std::optional<_FileMap> prefs;
    if (_isScreen()) prefs.emplace(prefsStore(QStringLiteral("prefs_screen.json")));
    const std::optional<QString> layout = _isScreen() ? screen_->layout : std::nullopt;
    const std::optional<QString> site = _isScreen() ? screen_->site : std::nullopt;
    s.controller =
        std::make_unique<WallController>(session_->boundSite(), _isScreen() ? 16 : 64, _isScreen() ? screen_->from : 0,
                                         layout, site, std::move(prefs), s.cameras.get(), s.video.get());
    Promise<> started;
    spawn(_startVideo(s.video.get(), std::exchange(s.videoSteps, started.future()), started));
    spawn(s.controller->load());
    if (!_isScreen()) {
      s.feed = std::make_unique<AlertFeed>(alertsFetch(session_->client()), [] { soundAlert(); });
      s.feed->start();
      _rememberMute(s.feed.get());
    }
    // The wall screen is built on the next pass of the event loop: the plugin messages that
    // start the video (the compositor's start-up first) are delivered on this thread, and would
    // otherwise wait for the whole screen to be made.
    QMetaObject::invokeMethod(
        this, [this] { guarded([this] { build(); }); }, Qt::QueuedConnection);
    return;
  } else if (phase == SessionPhase::signedOut && s.controller) {
    // The views go before the objects they show.
    delete content_.data();
    kind_ = Content::empty;
    s.controller->dispose();
    s.controller.reset();
    if (s.feed) {
      s.feed->dispose();
      s.feed.reset();
    }
    // Nothing chimes until the next sign-in: the chime's stream and PortAudio go.
    Chime::instance().rest();
    _closeScreens();
    Promise<> released;
    s.released = released.future();
    spawn(_releaseVideo(std::move(s.video), std::exchange(s.videoSteps, released.future()), released));
  }
  build();
}

void VavivizApp::build() {
  const _VavivizAppState& s = *state_;
  Content want = Content::empty;
  switch (session_->phase()) {
    case SessionPhase::restoring:
      want = Content::empty;
      break;
    case SessionPhase::signedOut:
      want = _isScreen() ? Content::signedOut : Content::login;
      break;
    case SessionPhase::signedIn:
      want = s.controller && s.video ? Content::shell : Content::empty;
      break;
  }
  if (want == kind_ && (content_ || want == Content::empty)) return;
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = nullptr;
  kind_ = want;
  switch (want) {
    case Content::empty:
      break;
    case Content::login:
      content_ = new LoginScreen(session_, this, options_.qrTiming);
      break;
    case Content::signedOut:
      content_ = new _SignedOutScreen(this);
      break;
    case Content::shell:
      content_ = new WallScreen({session_, s.controller.get(), s.video.get(), s.feed.get(), _isScreen(),
                                 _isScreen() ? nullptr : s.hub.get(), options_.textures},
                                this);
      break;
  }
  if (content_) {
    layout()->addWidget(content_);
    content_->show();
  }
  emit contentChanged();
}

void VavivizApp::_closeScreens() { state_->hub->closeAll(); }

void VavivizApp::_rememberMute(AlertFeed* feed) {
  auto prefs = std::make_shared<_FileMap>(prefsStore());
  if (prefs->read(kMutedKey) == QStringLiteral("1")) feed->setMuted(true);
  auto remembered = std::make_shared<bool>(feed->muted());
  connect(feed, &AlertFeed::changed, feed, [feed, prefs, remembered] {
    if (feed->muted() == *remembered) return;
    *remembered = feed->muted();
    prefs->write(kMutedKey, *remembered ? QStringLiteral("1") : QStringLiteral("0"));
  });
}

QCoro::Task<> VavivizApp::onWindowClose() {
  _VavivizAppState& s = *state_;
  if (s.closing) co_return;
  s.closing = true;
  QPointer<VavivizApp> self(this);
  _closeScreens();
  // A video whose start has not ended holds no camera yet (the wall hands cameras over once it
  // runs): the close then waits for the releases of earlier sign-ins only. The compositor's
  // start runs at the media threads' lowered priority and on a busy machine takes many seconds;
  // it ends with the process.
  WallVideo* video = s.video.get();
  const bool started = video && video->phase() != VideoPhase::stopped && video->phase() != VideoPhase::starting;
  co_await awaitWithin(_disposeAfter(started ? video : nullptr, started ? s.videoSteps : s.released),
                       options_.closeWait);
  if (!self) co_return;
  allowClose_ = true;
  // When nothing had to be waited for, this still runs inside the close event that started it,
  // and Qt ignores a close asked for during a close: the window closes from the event loop.
  QTimer::singleShot(0, this, [this] {
    if (window_) window_->close();
    emit windowClosed();
  });
}
