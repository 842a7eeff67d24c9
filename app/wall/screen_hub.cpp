#include "app/wall/screen_hub.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaEnum>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include "app/platform/log.h"
#include "app/platform/next_signal.h"
#include "app/wall/station_link.h"

ScreenHub::ScreenHub(QObject* parent) : QObject(parent) {}

ScreenHub::~ScreenHub() {
  // Whatever is still running (the window closed without closing its screens first) is asked to
  // end; a screen that does not is killed rather than left behind.
  const QList<QProcess*> children = findChildren<QProcess*>(QString(), Qt::FindDirectChildrenOnly);
  for (QProcess* p : children)
    if (p->state() != QProcess::NotRunning) p->terminate();
  for (QProcess* p : children) {
    if (p->state() == QProcess::NotRunning) continue;
    if (!p->waitForFinished(3000)) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
}

const QString& ScreenHub::program() const {
  static const QString own = QCoreApplication::applicationFilePath();
  return program_.isEmpty() ? own : program_;
}

QCoro::Task<> ScreenHub::openScreen(int from, QString layoutId, QString siteId, QString siteName) {
  const int display = opened_++;
  QPointer<ScreenHub> self(this);
  // Not detached: the screen stays our child, so its end is ours to see and its pid ours to
  // signal. It writes to the station's own standard streams.
  auto* process = new QProcess(this);
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  // And it ends with the station, however the station goes: the kernel signals it when this
  // process ends (a station already gone by then is seen at once), and its input is a pipe from
  // us whose end it watches.
  const pid_t station = ::getpid();
  process->setChildProcessModifier([station] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != station) ::_exit(0);
  });
  process->setInputChannelMode(QProcess::ManagedInputChannel);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QLatin1String(kStationPipeVariable), QStringLiteral("0"));
  process->setProcessEnvironment(environment);
  // Its end is seen at once, not only at the next liveness check.
  connect(process, &QProcess::finished, this, &ScreenHub::_prune);
  const QStringList arguments{QStringLiteral("--screen"), QStringLiteral("--site=") + siteId,
                              QStringLiteral("--from=") + QString::number(from), QStringLiteral("--layout=") + layoutId,
                              QStringLiteral("--display=") + QString::number(display)};
  QPointer<QProcess> child(process);
  process->start(program(), arguments, QIODevice::ReadWrite);
  // Starting ends in Running, or in NotRunning when the program could not be started.
  while (child && child->state() == QProcess::Starting) co_await NextSignal(process, &QProcess::stateChanged);
  if (!self || !child) co_return;
  if (process->state() != QProcess::Running) {
    const char* why = QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(process->error());
    _log(QStringLiteral("could not open another screen: ") + QLatin1String(why ? why : "UnknownError"));
    process->deleteLater();
    co_return;
  }
  screens_.append({{process->processId(), siteId, siteName, from, display + 2}, process});
  if (!livenessTimer_) {
    livenessTimer_ = new QTimer(this);
    livenessTimer_->setInterval(kLivenessMs);
    connect(livenessTimer_, &QTimer::timeout, this, &ScreenHub::_prune);
    livenessTimer_->start();
  }
  emit changed();
}

void ScreenHub::_prune() {
  if (screens_.isEmpty()) return;
  // The children's own exit state: a pid that ended is never looked up again, so a reused one
  // cannot keep a screen listed or be closed by mistake.
  bool removed = false;
  for (qsizetype i = screens_.size() - 1; i >= 0; --i) {
    if (screens_[i].process->state() != QProcess::NotRunning) continue;
    _let(screens_[i].process);
    screens_.removeAt(i);
    removed = true;
  }
  if (removed) _settle();
}

void ScreenHub::close(qint64 pid) {
  for (qsizetype i = screens_.size() - 1; i >= 0; --i) {
    if (screens_[i].screen.pid != pid) continue;
    _let(screens_[i].process);
    screens_.removeAt(i);
  }
  _settle();
}

void ScreenHub::closeAll() {
  for (const Child& child : screens_) _let(child.process);
  screens_.clear();
  _settle();
}

// Ends a child that still runs (only an unreaped child is signalled) and lets its object go
// once it has ended.
void ScreenHub::_let(QProcess* process) {
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->terminate();
}

void ScreenHub::_settle() {
  if (screens_.isEmpty()) {
    delete livenessTimer_;
    livenessTimer_ = nullptr;
    opened_ = 0;
  }
  emit changed();
}

QList<OpenScreen> ScreenHub::open() const {
  QList<OpenScreen> out;
  out.reserve(screens_.size());
  for (const Child& child : screens_) out.append(child.screen);
  return out;
}

int ScreenHub::countFor(const QString& siteId) const {
  int n = 0;
  for (const Child& child : screens_)
    if (child.screen.siteId == siteId) ++n;
  return n;
}

std::optional<int> ScreenHub::nextFrom(const QString& siteId, int cameras, int perScreen) const {
  const int from = perScreen * countFor(siteId);
  if (from < cameras) return from;
  return std::nullopt;
}
