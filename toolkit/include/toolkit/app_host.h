#pragma once
// The application's side of the engine: what data/app.so gets at its entry point.
//
// data/app.so exports:
//   extern "C" TOOLKIT_APP_EXPORT int toolkit_app_main(toolkit::AppContext* context);
// called once on the UI thread; 0 means started. The context lives as long as the engine.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/binary_messenger.h"

#define TOOLKIT_APP_EXPORT __attribute__((visibility("default")))

class QWidget;
class QImage;

namespace toolkit {

// Frames of registered textures, for the application's views.
class TextureSource {
 public:
  virtual ~TextureSource() = default;
  // UI thread. A copy of the latest frame (null image when none).
  virtual QImage frame(int64_t textureId, int width, int height) = 0;
  // UI thread. The latest frame only when it has this size (null image otherwise): a view that
  // waits for frames of its new size copies nothing of the larger ones meanwhile.
  virtual QImage frameOfSize(int64_t textureId, int width, int height);
  // UI thread. Hands `use` the latest frame (with `exact`, only one of the size asked; else a
  // null image) as the texture lends it, uncopied: the image is valid during the call only. For
  // a view that converts the frame into memory of its own at once.
  virtual void lend(int64_t textureId, int width, int height, bool exact,
                    const std::function<void(const QImage&)>& use);
  // UI thread. Called on every mark of `textureId`; answers a subscription id for unsubscribe.
  virtual int subscribe(int64_t textureId, std::function<void()> onFrame) = 0;
  virtual void unsubscribe(int subscriptionId) = 0;
};

class AppContext {
 public:
  virtual ~AppContext() = default;
  virtual const std::vector<std::string>& arguments() const = 0;
  // The application fills this widget (it fills the host window's client area).
  virtual QWidget* rootView() = 0;
  virtual BinaryMessenger* messenger() = 0;
  virtual TextureSource* textures() = 0;
};

using AppMainFunction = int (*)(AppContext* context);
inline constexpr const char* kAppMainSymbol = "toolkit_app_main";

}  // namespace toolkit

extern "C" TOOLKIT_APP_EXPORT int toolkit_app_main(toolkit::AppContext* context);
