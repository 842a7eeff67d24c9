#pragma once

#include "app/api/cameras.h"
#include "app/api/recordings.h"
#include "app/api/sd_card.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// "<camera folder>/From the cloud/<safe name> <stamp>.mp4"
QString cloudCopyFile(const QString &cameraFolder, const Camera &camera, const QDateTime &clipTime);
// "<camera folder>/From the card/<safe name> <stamp>.ts"
QString cardCopyFile(const QString &cameraFolder, const Camera &camera, const QDateTime &stretchStart);

// Keeps a local archive of always-recorded 4G cameras: every 900 s it copies their cloud clips of
// yesterday and today (UTC) and, for a camera without a cloud clip on either day, its newest
// complete motion stretches from the memory card. An existing file counts as copied. Runs on the
// UI thread; a pass still running when the copier goes ends at its next step.
class CloudCopier {
 public:
  struct Callbacks {
    std::function<QList<Camera>()> cameras;
    std::function<QCoro::Task<QList<Recording>>(QString serial, QDateTime day)> day;
    std::function<QCoro::Task<QList<SdSegment>>(Camera camera, QDateTime day)> cardDay;
    std::function<QCoro::Task<>(Camera camera, SdSegment segment, QString file)> cardSave;
    std::function<QString(const Camera &camera)> folderOf;
    std::function<int()> keepDays;
    std::function<void(const QString &line)> log;
  };

  explicit CloudCopier(Callbacks callbacks);
  ~CloudCopier();
  CloudCopier(const CloudCopier &) = delete;
  CloudCopier &operator=(const CloudCopier &) = delete;

  // Arms the periodic pass and runs one at once.
  void start();
  // Final for the timer; a pass in progress ends at its next check.
  void stop();
  // One pass; answers the number of files copied.
  QCoro::Task<int> round();

  // Test seams: the present local time, and the time between passes.
  void setNow(std::function<QDateTime()> now);
  void setEvery(std::chrono::milliseconds every);

  struct State;

 private:
  std::shared_ptr<State> _state;
};
