// The device SDK's lines (a camera's connect steps, for instance) in the station: never on its
// standard output or error; with the station's SDK category on, debug lines of its log.
#include <QLoggingCategory>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "app/platform/device_sdk_log.h"
#include "app/platform/guard.h"
#include "stderr_capture.h"
#include "zsdk/zr_log/zr_log.h"

namespace {

class DeviceSdkLog : public ::testing::Test {
 protected:
  void SetUp() override {
    installErrorGuard();
    routeDeviceSdkLines();
  }
  void TearDown() override {
    ZRLog::setSink({});
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(nullptr);
  }
  // What a line of the SDK leaves on standard output and standard error.
  static std::pair<QString, QString> speak() {
    StderrCapture out(1);
    StderrCapture errors;
    ZRLog::file(QStringLiteral("id:TEST-10000003-FFMVR connect"));
    return {out.text(), errors.text()};
  }
};

TEST_F(DeviceSdkLog, NothingOnTheTerminalByDefault) {
  const auto [out, errors] = speak();
  EXPECT_EQ(out.toStdString(), "");
  EXPECT_EQ(errors.toStdString(), "");
}

TEST_F(DeviceSdkLog, ADebugLineWhenAskedFor) {
  QLoggingCategory::setFilterRules(QStringLiteral("station.sdk.debug=true"));
  const auto [out, errors] = speak();
  EXPECT_EQ(out.toStdString(), "");
  const QRegularExpression routed(
      QStringLiteral(
          "^\\[station\\] debug station\\.sdk: \\d{4}-\\d\\d-\\d\\d [\\d:.]+ \\[ FILE\\] \\[device_sdk_log_test\\.cpp:\\d+\\] "
          "speak :\\[P2P\\] id:TEST-10000003-FFMVR connect$"),
      QRegularExpression::MultilineOption);
  EXPECT_TRUE(routed.match(errors).hasMatch()) << errors.toStdString();
}

}  // namespace
