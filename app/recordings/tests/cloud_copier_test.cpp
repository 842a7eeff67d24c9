// The background copier in one world of cameras: cloud clips through the real saver and
// fake_cloud, memory cards through the test's own callbacks.
#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/platform/file_map.h"
#include "app/recordings/cloud_copier.h"
#include "app/recordings/local_recorder.h"
#include "app/recordings/savers.h"

#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Runs whole copier passes against a seeded cloud process and an in-memory card, then checks the
// files on disk, the requests made and the log lines. The fixture logs in, fills the card and
// gives the copier callbacks that read the fixture's own members. A test therefore changes
// cameras, clock or failure flags between passes and the same copier sees it. Cloud clips travel
// through the repository and a real download, while card stretches are written by the callback
// itself. Each callback also notes what it was asked, so a test can prove that something was not
// tried.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// 12:00 in Tokyo is 03:00 UTC: the copier asks for 4 and 5 March.
const QDateTime kNow(QDate(2026, 3, 5), QTime(12, 0));

// The text is wrapped in brackets so that any JSON value parses as a document, and the value is
// then taken back out as element 0. Malformed text gives an undefined value, not an error.
QJsonValue json(const char *text) { return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0); }

// In Tokyo time the gate's clips e3, e1, e2 and e4 fall on 4 March 14:00 and 5 March 05:00, 10:00
// and 11:00. e1 names both asked days yet must end as one file. e5 and p1 are listed under an
// asked day but happened weeks earlier, beyond the seven days kept.
QJsonObject seed() {
  QJsonObject media;
  for (const char *key : {"clip1", "clip2", "clip3", "clip4", "clip5", "clip6"})
    media[key] = QJsonObject{{"contentType", "video/mp4"}, {"text", QString("bytes of ") + key}};
  return QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
                     {"media", media},
                     {"events", json(R"([
        {"type":"recording","id":"e1","video_key":"clip1","occurred_at":"2026-03-04T20:00:00Z","vuid":"TWK0001",
         "dates":["2026-03-04","2026-03-05"]},
        {"type":"recording","id":"e2","video_key":"clip2","occurred_at":"2026-03-05T01:00:00Z","vuid":"TWK0001"},
        {"type":"recording","id":"e3","video_key":"clip3","occurred_at":"2026-03-04T05:00:00Z","vuid":"TWK0001"},
        {"type":"recording","id":"e4","video_key":"clip4","occurred_at":"2026-03-05T02:00:00Z","vuid":"TWK0001"},
        {"type":"recording","id":"e5","video_key":"clip5","occurred_at":"2026-02-01T00:00:00Z","vuid":"TWK0001",
         "dates":["2026-03-04"]},
        {"type":"recording","id":"p1","video_key":"clip6","occurred_at":"2026-02-02T00:00:00Z","vuid":"DERU0004",
         "dates":["2026-03-05"]}])")}};
}

Camera camera(const char *id, const char *serial, const char *name) {
  return *Camera::fromJson(
      QJsonObject{{"id", id}, {"serial_number", serial}, {"name", name}, {"connection_type", "4g"}});
}

const Camera kGate = camera("d1", "TWK0001", "Gate");
const Camera kYard = camera("d3", "DERU0003", "Yard");
const Camera kPorch = camera("d4", "DERU0004", "Porch");

// The path carries the age in minutes, and the fake save writes that path as the file's content,
// so a saved file tells which stretch it came from. For example, stretch(20) starts at 11:40:00
// and holds "/sd/20.ts".
SdSegment stretch(int minutesAgo, int seconds = 120, bool motion = true) {
  return SdSegment{QString("/sd/%1.ts").arg(minutesAgo), kNow.addSecs(-60 * minutesAgo), seconds, motion};
}

void writeFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
}

// A missing file reads as empty, so comparing with non-empty bytes also proves that the file
// exists.
QByteArray bytesOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CloudCopierTest : public ::testing::Test {
 protected:
  CloudCopierTest() : cloud(seed()), api(secureStore(), cloud.origin()), recordings(&api) {
    const QJsonObject tokens =
        runTask(api.post("/v2/auth/login", QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}, false))
            .toObject();
    api.setTokens(tokens["access_token"].toString(), tokens["refresh_token"].toString());
    // The yard's card: eight complete motion stretches, one still recording, one without
    // motion, one older than the keep period.
    for (int minutesAgo : {10, 20, 30, 40, 50, 60, 70, 80}) card.append(stretch(minutesAgo));
    // Begun 120 s ago and 91 s long, it has already ended, but too recently to count as complete.
    card.append(stretch(2, 91));  // ends 29 s ago
    card.append(stretch(5, 60, false));
    card.append(stretch(8 * 24 * 60));
    copier = std::make_unique<CloudCopier>(callbacks());
    // The clock is read through the member at each call, so a test moves time by assigning now.
    copier->setNow([this] { return now; });
  }

  CloudCopier::Callbacks callbacks() {
    CloudCopier::Callbacks c;
    c.cameras = [this] { return cameras; };
    // The parameters are taken by value because the coroutine suspends in the repository call, and
    // references could dangle by the time it resumes.
    c.day = [this](QString serial, QDateTime day) -> QCoro::Task<QList<Recording>> {
      asked.append(serial + " " + ymd(day));
      // The hook runs before the listing is awaited, so a test can act while the copier is still
      // waiting for this day.
      if (onDay) onDay(serial);
      QList<Recording> clips = co_await recordings.day(serial, day);
      // Both extra clips are recent enough to be kept, so only their url can rule them out. The
      // expected counts of 3 and 4 leave them out.
      if (serial == "TWK0001") {
        // Clips that are no web address are left alone.
        clips.append(Recording{.id = "local", .occurredAt = kNow, .url = "/home/op/a.mp4"});
        clips.append(Recording{.id = "blank", .occurredAt = kNow.addSecs(-1), .url = ""});
      }
      co_return clips;
    };
    c.cardDay = [this](Camera camera, QDateTime day) -> QCoro::Task<QList<SdSegment>> {
      cardReads.append(camera.serial());
      EXPECT_EQ(day, now);
      // Thrown inside a coroutine, the exception reaches the copier when it awaits the task. The
      // read has been noted by then, so failed reads count in cardReads too.
      if (cardFails) throw ApiException(0, "The camera did not answer.");
      co_return camera.serial() == kYard.serial() ? card : QList<SdSegment>();
    };
    c.cardSave = [this](Camera camera, SdSegment segment, QString file) -> QCoro::Task<> {
      // Noted before the failure check, so saved lists attempts, not successes.
      saved.append(QFileInfo(file).fileName());
      if (saveFails) throw SaveError("empty");
      writeFile(file, segment.file.toUtf8());
      co_return;
    };
    c.folderOf = [this](const Camera &camera) { return out.filePath(safeName(camera.name(), camera.serial())); };
    c.keepDays = [] { return 7; };
    c.log = [this](const QString &line) { lines.append("[station] " + line); };
    return c;
  }

  // A missing folder gives an empty list. Leftover partial files would be listed as well, which
  // lets a plain count reveal them.
  QStringList files(const QString &camera, const QString &below) const {
    return QDir(out.filePath(camera + "/" + below)).entryList(QDir::Files, QDir::Name);
  }

  ScopedStationFolders folders;
  QTemporaryDir out;
  // Declaration order matters from here: api needs the origin of the running cloud, and recordings
  // needs api.
  FakeCloudProcess cloud;
  ApiClient api;
  RecordingsRepository recordings;
  QList<SdSegment> card;
  QList<Camera> cameras{kGate};
  QDateTime now = kNow;
  QStringList asked, cardReads, saved, lines;
  bool cardFails = false;
  bool saveFails = false;
  std::function<void(const QString &)> onDay;
  // Declared last so that it is destroyed first, while the members its callbacks use still exist.
  std::unique_ptr<CloudCopier> copier;
};

TEST_F(CloudCopierTest, CopiesTheCloudClipsOfYesterdayAndTodayOnce) {
  // Already copied: same camera name, same second.
  const QString existing = out.filePath("Gate/From the cloud/Gate 2026-03-05 11.00.00.mp4");
  writeFile(existing, "kept");

  // Of the gate's five listed clips, e5 is too old and e4 is already on disk, which leaves e1, e2
  // and e3.
  EXPECT_EQ(runTask(copier->round()), 3);
  EXPECT_EQ(asked, (QStringList{"TWK0001 2026-03-04", "TWK0001 2026-03-05"}));
  EXPECT_EQ(files("Gate", "From the cloud"),
            (QStringList{"Gate 2026-03-04 14.00.00.mp4", "Gate 2026-03-05 05.00.00.mp4", "Gate 2026-03-05 10.00.00.mp4",
                         "Gate 2026-03-05 11.00.00.mp4"}));
  EXPECT_EQ(bytesOf(out.filePath("Gate/From the cloud/Gate 2026-03-05 05.00.00.mp4")), "bytes of clip1");
  EXPECT_EQ(bytesOf(existing), "kept");
  // Three downloads for three copies: the clip already there and the old one are ruled out before
  // any request for media.
  EXPECT_EQ(cloud.requests("GET", "/v2/media").size(), 3);
  EXPECT_EQ(lines, QStringList{"[station] cloud copy: 3 clip(s) copied"});
  EXPECT_TRUE(cardReads.isEmpty());

  // Nothing new: no line at all.
  lines.clear();
  EXPECT_EQ(runTask(copier->round()), 0);
  EXPECT_TRUE(lines.isEmpty());
}

TEST_F(CloudCopierTest, TheCardStandsInOnlyWhereTheCloudHasNoClip) {
  cameras = {kGate, kYard, kPorch};
  // The newest complete stretch is there already: it uses no try.
  writeFile(out.filePath("Yard/From the card/Yard 2026-03-05 11.50.00.ts"), "kept");
  // The gate gives its four clips. The yard's card has seven complete stretches still to copy, but
  // one reading tries only the newest four, so those from 60, 70 and 80 minutes ago are left.
  EXPECT_EQ(runTask(copier->round()), 4 + 4);
  EXPECT_EQ(cardReads, QStringList{kYard.serial()});  // the porch's clip was old, but it was listed
  EXPECT_EQ(saved, (QStringList{"Yard 2026-03-05 11.40.00.ts", "Yard 2026-03-05 11.30.00.ts",
                                "Yard 2026-03-05 11.20.00.ts", "Yard 2026-03-05 11.10.00.ts"}));
  EXPECT_EQ(files("Yard", "From the card").size(), 5);
  EXPECT_EQ(bytesOf(out.filePath("Yard/From the card/Yard 2026-03-05 11.40.00.ts")), "/sd/20.ts");
  EXPECT_TRUE(files("Porch", "From the cloud").isEmpty());
  EXPECT_EQ(lines, QStringList{"[station] cloud copy: 8 clip(s) copied"});
}

TEST_F(CloudCopierTest, TheCardIsReadAtMostOnceAnHour) {
  cameras = {kYard};
  cardFails = true;
  EXPECT_EQ(runTask(copier->round()), 0);
  EXPECT_EQ(lines, QStringList{"[station] card copy: could not read the card (ApiException)"});
  // The failed read also starts the hour, so half an hour later the card is not asked again
  // although it would now answer.
  now = kNow.addSecs(1800);
  cardFails = false;
  EXPECT_EQ(runTask(copier->round()), 0);
  EXPECT_EQ(cardReads.size(), 1);

  // An hour on, the card is read again; failed saves use their tries and are logged.
  now = kNow.addSecs(3600);
  saveFails = true;
  lines.clear();
  EXPECT_EQ(runTask(copier->round()), 0);
  EXPECT_EQ(cardReads.size(), 2);
  EXPECT_EQ(saved.size(), 4);
  EXPECT_EQ(lines, QStringList(4, "[station] card copy: a stretch was not copied (SaveError)"));
}

// A day that could not be listed is not the same as a day without clips, so the card must not
// stand in for it. The yard comes first in order to meet the scripted error, and the gate behind
// it is still copied in full.
TEST_F(CloudCopierTest, AFailedListingMeansNoCardCopy) {
  cameras = {kYard, kGate};
  cloud.script("GET", "/v2/events", {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Down."}}}}});
  EXPECT_EQ(runTask(copier->round()), 4);
  EXPECT_TRUE(cardReads.isEmpty());
  EXPECT_EQ(lines, (QStringList{"[station] cloud copy: could not list a day (ApiException)",
                                "[station] cloud copy: 4 clip(s) copied"}));
}

TEST_F(CloudCopierTest, AFailedDownloadLeavesNothingAndIsCopiedNextTime) {
  cloud.script("GET", "/v2/media", {QJsonObject{{"status", 403}, {"body", QJsonObject{{"error", "No."}}}}});
  EXPECT_EQ(runTask(copier->round()), 3);
  EXPECT_EQ(lines, (QStringList{"[station] cloud copy: a clip was not copied (SaveError)",
                                "[station] cloud copy: 3 clip(s) copied"}));
  EXPECT_EQ(files("Gate", "From the cloud").size(), 3);  // no ".part" either
  // Only the clip that failed is missing on disk, so the second pass copies just that one.
  EXPECT_EQ(runTask(copier->round()), 1);
  EXPECT_EQ(files("Gate", "From the cloud").size(), 4);
}

TEST_F(CloudCopierTest, OverlappingPassesDoNothingAndStopEndsAPass) {
  // A pass asked for while one runs answers 0 at once.
  QCoro::Task<int> first = copier->round();
  EXPECT_EQ(runTask(copier->round()), 0);
  EXPECT_EQ(runTask(std::move(first)), 4);

  // Stopped while listing the first camera: nothing more is copied or asked.
  cameras = {kGate, kYard};
  asked.clear();
  lines.clear();
  onDay = [this](const QString &) { copier->stop(); };
  // With the copied files gone, anything copied after the stop would show up again.
  QDir(out.filePath("Gate")).removeRecursively();
  EXPECT_EQ(runTask(copier->round()), 0);
  EXPECT_EQ(asked, QStringList{"TWK0001 2026-03-04"});
  EXPECT_TRUE(files("Gate", "From the cloud").isEmpty());
  EXPECT_TRUE(cardReads.isEmpty());
  EXPECT_TRUE(lines.isEmpty());
}

TEST_F(CloudCopierTest, StartRunsAPassAtOnceAndThenPeriodically) {
  copier->setEvery(std::chrono::milliseconds(200));
  copier->start();
  // Four listings mean two passes of two days each. The list is handed over as an argument, so the
  // pointer lives in the coroutine's own frame and not in the temporary lambda.
  runTask([](QStringList *asked) -> QCoro::Task<> {
    while (asked->size() < 4) co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }(&asked));
  copier->stop();
  EXPECT_EQ(files("Gate", "From the cloud").size(), 4);
  // The single line shows that the repeated pass found nothing new to copy.
  EXPECT_EQ(lines, QStringList{"[station] cloud copy: 4 clip(s) copied"});
}

}  // namespace
