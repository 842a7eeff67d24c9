#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/login/login_parts.h"
#include "app/login/login_screen.h"
#include "app/ui/bar_button.h"
#include "app/platform/file_map.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

namespace {

QJsonObject seed() {
  return QJsonObject{
      {"accounts",
       QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}},
                  QJsonObject{{"email", "mfa@example.test"}, {"password", "secret"}, {"mfaCode", "123456"}}}},
  };
}

class LoginScreenTest : public ::testing::Test {
 protected:
  ScopedStationFolders folders;
  FakeCloudProcess cloud{seed()};
  ApiClient client{secureStore(), cloud.origin()};
  Session session{&client};
  std::unique_ptr<LoginScreen> screen;

  void SetUp() override {
    runTask(session.restore());
    screen = std::make_unique<LoginScreen>(&session, nullptr, QrTiming{100, 200});
    screen->resize(1280, 800);
    screen->show();
  }

  void signInWith(const QString& email, const QString& password) {
    screen->choosePhone(false);
    screen->emailEdit()->setText(email);
    screen->passwordEdit()->setText(password);
    screen->_submit();
  }
  // Waits for the form to settle after a submit.
  void settle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->busy(); }, 10000));
  }
  void shoot(const QString& name) {
    screen->resize(1440, 900);
    QTest::qWait(200);  // the error line grows over 140 ms
    const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
    QDir().mkpath(dir);
    screen->grab().save(dir + '/' + name);
  }
  int logins() { return int(cloud.requests("POST", "/v2/auth/login").size()); }
};

}  // namespace

TEST_F(LoginScreenTest, StartsWithTheQrPaneAndANewCodeEachTime) {
  EXPECT_TRUE(screen->phoneMode());
  EXPECT_EQ(screen->subtitle(), "Scan with your phone to bring your cameras onto the wall.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->qrPane() && screen->qrPane()->payload().has_value(); }, 5000));
  EXPECT_TRUE(screen->qrPane()->polling());
  // The server's codes live 300 s: refreshed 60 s early (less the time the answer took).
  EXPECT_LE(screen->qrPane()->refreshInMs(), 240 * 1000);
  EXPECT_GT(screen->qrPane()->refreshInMs(), 235 * 1000);
  screen->choosePhone(false);
  EXPECT_EQ(screen->qrPane(), nullptr);
  EXPECT_EQ(screen->subtitle(), "Sign in to bring your cameras onto the wall.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->emailEdit()->hasFocus(); }, 2000));
  screen->choosePhone(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return cloud.requests("GET", "/v2/auth/vaviviz/session").size() == 2; }, 5000));
}

TEST_F(LoginScreenTest, FormChecksSendNothing) {
  screen->activateWindow();
  signInWith("nobody", "");
  EXPECT_EQ(screen->errorSentence(), "Enter the email address of the account.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->emailEdit()->hasFocus(); }, 2000));
  // The focus goes to the field in error, wherever it was.
  screen->passwordEdit()->setFocus();
  ASSERT_TRUE(screen->passwordEdit()->hasFocus());
  screen->_submit();
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->emailEdit()->hasFocus(); }, 2000));
  signInWith("op@example.test", "");
  EXPECT_EQ(screen->errorSentence(), "Enter the password.");
  screen->emailEdit()->setFocus();
  screen->_submit();
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->passwordEdit()->hasFocus(); }, 2000));
  // The eye toggle shows the password and says so.
  auto* eye = screen->findChild<ui::BarButton*>();
  ASSERT_NE(eye, nullptr);
  EXPECT_EQ(eye->toolTip(), "Show password");
  EXPECT_EQ(screen->passwordEdit()->echoMode(), QLineEdit::Password);
  QTest::mouseClick(eye, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(screen->passwordEdit()->echoMode(), QLineEdit::Normal);
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(eye, &enter);
  EXPECT_EQ(eye->toolTip(), "Hide password");
  QTest::mouseClick(eye, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(logins(), 0);
  shoot("login_email_error.png");
  screen->choosePhone(true);
  EXPECT_EQ(screen->errorSentence(), std::nullopt);  // switching clears the sentence
}

TEST_F(LoginScreenTest, ServerRefusalsBecomeSentences) {
  signInWith("op@example.test", "wrong");
  settle();
  EXPECT_EQ(screen->errorSentence(), "That email and password do not match an account.");
  cloud.script(
      "POST", "/v2/auth/login",
      QJsonArray{QJsonObject{{"status", 429}, {"body", QJsonObject{{"error", "slow down"}}}},
                 QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "The cloud is being updated."}}}}});
  signInWith("op@example.test", "secret");
  settle();
  EXPECT_EQ(screen->errorSentence(), "Too many attempts. Wait a minute and try again.");
  signInWith("op@example.test", "secret");
  settle();
  EXPECT_EQ(screen->errorSentence(), "The cloud is being updated.");
  signInWith("op@example.test", "secret");
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.phase() == SessionPhase::signedIn; }, 10000));
  EXPECT_TRUE(screen->busy());  // stays busy until the root replaces the screen
}

// An error sentence, of one line or of two, grows the line under the fields: the fields and all
// above them stay where they were, only what is under the line moves down.
TEST_F(LoginScreenTest, AnErrorMovesNothingAboveIt) {
  _ErrorLine* line = nullptr;  // not a QObject of its own kind: findChild would take any widget
  for (QWidget* w : screen->findChildren<QWidget*>())
    if (auto* l = dynamic_cast<_ErrorLine*>(w)) line = l;
  ASSERT_NE(line, nullptr);
  const auto at = [&](const QWidget* w) { return w->mapTo(screen.get(), QPoint(0, 0)); };
  const auto rest = [&] {
    QTest::qWait(300);  // the line's growth, then the form's placing
    QCoreApplication::processEvents();
  };
  struct Case {
    const char* name;
    QString password;
    QString sentence;
  };
  for (const QSize size : {QSize(1280, 800), QSize(1280, 720)}) {
    screen->resize(size);
    for (const Case& c : {Case{"one line", "", "Enter the password."},
                          Case{"two lines", "wrong", "That email and password do not match an account."}}) {
      SCOPED_TRACE(testing::Message() << size.height() << " high, " << c.name);
      screen->choosePhone(false);
      screen->emailEdit()->setText("op@example.test");
      rest();
      ASSERT_EQ(screen->errorSentence(), std::nullopt);
      const QPoint email = at(screen->emailEdit()), password = at(screen->passwordEdit());
      const int emptyLine = line->height();
      screen->passwordEdit()->setText(c.password);
      screen->_submit();
      settle();
      rest();
      ASSERT_EQ(screen->errorSentence(), c.sentence);
      ASSERT_GT(line->height(), emptyLine);
      EXPECT_EQ(at(screen->emailEdit()), email)
          << "e-mail field at y " << at(screen->emailEdit()).y() << ", was " << email.y();
      EXPECT_EQ(at(screen->passwordEdit()), password)
          << "password field at y " << at(screen->passwordEdit()).y() << ", was " << password.y();
      screen->choosePhone(true);  // clears the sentence for the next case
    }
  }
  // The code field of an account with an authenticator keeps its place the same way.
  signInWith("mfa@example.test", "secret");
  settle();
  ASSERT_TRUE(screen->mfaMode());
  rest();
  const QPoint code = at(screen->codeEdit());
  screen->_submit();
  rest();
  ASSERT_EQ(screen->errorSentence(), "Enter the 6-digit code from your authenticator app.");
  EXPECT_EQ(at(screen->codeEdit()), code) << "code field at y " << at(screen->codeEdit()).y() << ", was " << code.y();
}

TEST_F(LoginScreenTest, AuthenticatorCode) {
  signInWith("mfa@example.test", "secret");
  settle();
  ASSERT_TRUE(screen->mfaMode());
  EXPECT_EQ(screen->subtitle(), "Enter the code from your authenticator app.");
  EXPECT_TRUE(screen->codeEdit()->isVisible());
  EXPECT_FALSE(screen->emailEdit()->isVisible());
  // The hint reads as words; only typed digits are spaced out.
  EXPECT_EQ(screen->codeEdit()->font().letterSpacing(), 0);
  shoot("login_code_hint.png");
  QTest::keyClicks(screen->codeEdit(), "12a345");
  EXPECT_GT(screen->codeEdit()->font().letterSpacing(), 0);
  EXPECT_EQ(screen->codeEdit()->text(), "12345");  // digits only
  screen->_submit();
  EXPECT_EQ(screen->errorSentence(), "Enter the 6-digit code from your authenticator app.");
  EXPECT_EQ(cloud.requests("POST", "/v2/auth/mfa/verify-login").size(), 0);
  screen->codeEdit()->setText("654321");
  screen->_submit();
  settle();
  EXPECT_EQ(screen->errorSentence(), "That code was not accepted. Check the time on your phone and try the next code.");
  shoot("login_code_refused.png");
  screen->useDifferentAccount();
  EXPECT_FALSE(screen->mfaMode());
  EXPECT_EQ(screen->emailEdit()->text(), "mfa@example.test");
  EXPECT_EQ(screen->passwordEdit()->text(), "secret");
  EXPECT_EQ(screen->errorSentence(), std::nullopt);
  screen->_submit();
  settle();
  ASSERT_TRUE(screen->mfaMode());
  screen->codeEdit()->setText("123456");
  screen->_submit();
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.phase() == SessionPhase::signedIn; }, 10000));
}

TEST_F(LoginScreenTest, FailedCodeRequestRetries) {
  // The first screen's request must be answered before the failure is scripted.
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->qrPane()->payload().has_value(); }, 5000));
  cloud.script("GET", "/v2/auth/vaviviz/session", QJsonArray{QJsonObject{{"status", 503}}});
  screen.reset();
  screen = std::make_unique<LoginScreen>(&session, nullptr, QrTiming{100, 200});
  screen->show();
  QrPane* pane = screen->qrPane();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane->failed(); }, 5000));
  EXPECT_FALSE(pane->payload().has_value());
  EXPECT_EQ(pane->refreshInMs(), 200);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pane->payload().has_value(); }, 5000));
  EXPECT_FALSE(pane->failed());
}

// Counts the layout requests a widget gets.
class LayoutRequests : public QObject {
 public:
  explicit LayoutRequests(QWidget* watched) { watched->installEventFilter(this); }
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count;
    return false;
  }
};

TEST_F(LoginScreenTest, WholeFormFitsTheSmallestWindowAndComesToRest) {
  // The station window's smallest size and a common one; the tallest form is the QR pane with an
  // error line, and in both the mark above the title has to go.
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->qrPane() && screen->qrPane()->payload().has_value(); }, 5000));
  screen->_submit();  // nothing happens in phone mode
  QWidget* column = screen->emailEdit()->parentWidget()->parentWidget();
  ASSERT_NE(column, nullptr);
  LayoutRequests requests(column);
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  for (const QSize size : {QSize(960, 600), QSize(1280, 720)}) {
    SCOPED_TRACE(size.width());
    screen->resize(size);
    // Once the error line has grown the form is placed and stays put: placing it asks for no
    // further layout (a form that keeps placing itself costs a core for as long as it shows).
    const auto restsOver = [&](int passes) {
      const int before = requests.count;
      for (int i = 0; i < passes; ++i) QCoreApplication::processEvents();
      return requests.count == before;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return restsOver(50); }, 5000)) << requests.count << " layout requests";
    const QRect inScreen(column->mapTo(screen.get(), QPoint(0, 0)), column->size());
    EXPECT_GE(inScreen.top(), 48) << "under the drag strip";
    EXPECT_LE(inScreen.bottom(), screen->height() - 1) << "column " << inScreen.height() << " high";
    screen->grab().save(dir + QStringLiteral("/login_%1x%2.png").arg(size.width()).arg(size.height()));
  }
}

TEST_F(LoginScreenTest, ExpiryMessageShowsWhenTheScreenOpens) {
  cloud.tokens(QJsonObject{{"email", "op@example.test"}, {"refreshMode", "empty"}});
  runTask(session.signIn("op@example.test", "secret"));
  cloud.tokens(QJsonObject{{"email", "op@example.test"}, {"expireAccess", true}});
  try {
    runTask(client.get("/v2/sites"));
  } catch (...) {
  }
  ASSERT_EQ(session.phase(), SessionPhase::signedOut);
  LoginScreen fresh(&session, nullptr, QrTiming{100, 200});
  EXPECT_EQ(fresh.errorSentence(), "Your session has ended. Sign in again.");
}
