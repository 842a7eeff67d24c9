// The application's entry: for now an empty dark surface filling the window.
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "toolkit/app_host.h"

extern "C" TOOLKIT_APP_EXPORT int toolkit_app_main(toolkit::AppContext* context) {
  QWidget* root = context->rootView();
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* surface = new QWidget(root);
  QPalette palette = surface->palette();
  palette.setColor(QPalette::Window, QColor(0xFF05070A));
  surface->setPalette(palette);
  surface->setAutoFillBackground(true);
  layout->addWidget(surface);
  return 0;
}
