// The application the host tests run: it reports what it received on standard output and
// whether the window was still hidden when it first painted.
//   TVV_TEST_APP_EXIT_CODE=n   the entry point answers n
//   TVV_TEST_APP_NATIVE_LINE=1 writes a FILE line through the native log, then "native-line-sent"
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "toolkit/app_host.h"
#include "zr_log/zr_log.h"

namespace {

class Probe : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), QColor(0x20, 0x40, 0x60));
    if (painted_) return;
    painted_ = true;
    std::printf("first-paint visible=%d\n", window()->isVisible() ? 1 : 0);
    std::fflush(stdout);
  }

 private:
  bool painted_ = false;
};

}  // namespace

extern "C" TOOLKIT_APP_EXPORT int toolkit_app_main(toolkit::AppContext* context) {
  if (const char* code = std::getenv("TVV_TEST_APP_EXIT_CODE")) return std::atoi(code);
  const auto& arguments = context->arguments();
  std::printf("args %zu\n", arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::printf("arg %zu ", i);
    for (unsigned char c : arguments[i]) std::printf("%02x", c);
    std::printf("\n");
  }
  std::fflush(stdout);
  if (std::getenv("TVV_TEST_APP_NATIVE_LINE")) {
    zr_log_printf(zr_log_get_module("peer_link", "legacy"), ZR_LOG_LEVEL_FILE, "P2P", "peer_link_plugin", 1044,
                  "clientCommandRead", "clientPtr:%d", 12);
    std::printf("native-line-sent\n");
    std::fflush(stdout);
  }
  auto* layout = new QVBoxLayout(context->rootView());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new Probe);
  return 0;
}
