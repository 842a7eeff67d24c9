// ALSA's and JACK's own error printers, as a machine without a sound card or a JACK server makes
// them speak: nothing of theirs reaches standard error; with the station's sound category on,
// their words are in the station's log as debug lines.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <jack/jack.h>

#include <QLoggingCategory>
#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

#include "app/platform/guard.h"
#include "app/platform/sound_devices.h"
#include "app/platform/sound_library_log.h"
#include "run_task.h"
#include "stderr_capture.h"

namespace {

struct Speaker {
  const char* what;
  std::function<void()> speak;
  // Words the library is known to say; empty when it may say nothing on this machine.
  QString says;
};

const std::vector<Speaker>& speakers() {
  static const std::vector<Speaker> all = {
      {"an unknown ALSA device",
       [] {
         snd_pcm_t* pcm = nullptr;
         if (snd_pcm_open(&pcm, "tvv-no-such-device", SND_PCM_STREAM_PLAYBACK, 0) == 0) snd_pcm_close(pcm);
       },
       QStringLiteral("Unknown PCM tvv-no-such-device")},
      {"a JACK client with no server",
       [] {
         jack_status_t status{};
         if (jack_client_t* client = jack_client_open("tvv-sound-log-test", JackNoStartServer, &status))
           jack_client_close(client);
       },
       QStringLiteral("JACK jack server is not running")},
      {"the station's look for sound devices", [] { runTask(findSoundDevices()); }, QString()},
  };
  return all;
}

// A line the libraries' own printers write (never one of the station's).
bool hasRawLine(const QString& out) {
  static const QRegularExpression raw(
      QStringLiteral("^(ALSA lib |Cannot connect to server|jack server is not running|JackShm)"),
      QRegularExpression::MultilineOption);
  return raw.match(out).hasMatch();
}

class SoundLibraryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // ALSA's JACK plugin names its client after the program and prints (past any handler) when
    // the name is cut at 31 characters; the station's name is short, this test's is not.
    program_invocation_short_name = const_cast<char*>("tarnwick_vaviviz");
    installErrorGuard();
    routeSoundLibraryLines();
  }
  void TearDown() override {
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(nullptr);
  }
};

TEST_F(SoundLibraryLog, DebugLinesWhenAskedFor) {
  QLoggingCategory::setFilterRules(QStringLiteral("station.sound.debug=true"));
  for (const Speaker& s : speakers()) {
    SCOPED_TRACE(s.what);
    StderrCapture capture;
    s.speak();
    const QString out = capture.text();
    EXPECT_FALSE(hasRawLine(out)) << out.toStdString();
    if (!s.says.isEmpty()) {
      const QRegularExpression routed(
          QStringLiteral("^\\[station\\] debug station\\.sound: .*") + QRegularExpression::escape(s.says),
          QRegularExpression::MultilineOption);
      EXPECT_TRUE(routed.match(out).hasMatch()) << out.toStdString();
    }
  }
}

TEST_F(SoundLibraryLog, NothingOnStandardErrorByDefault) {
  for (const Speaker& s : speakers()) {
    SCOPED_TRACE(s.what);
    StderrCapture capture;
    s.speak();
    EXPECT_EQ(capture.text().toStdString(), "");
  }
}

}  // namespace
