// Tests of the cloud client. Started with "--restore-child", the program instead plays a station
// started afresh: it restores the stored session and prints what it sees.
#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/platform/cloud_origin.h"

#include "run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

int restoreChild() {
  ApiClient client(secureStore(), cloudOrigin());
  Session session(&client);
  runTask(session.restore());
  long long cameraCount = -1;
  if (session.phase() == SessionPhase::signedIn) {
    CamerasRepository cameras(&client);
    cameraCount = runTask(cameras.cameras()).size();
  }
  std::printf("%s %s %lld\n", qPrintable(toString(session.phase())), qPrintable(session.email()), cameraCount);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--restore-child") == 0) return restoreChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
