#pragma once
// SceneChanges: what a pass of a scene would draw, in two parts. The look (target size, the scene's
// items in order with their placement, visibility, crop, sources and sizes, the zoomed cells) folds
// into one number; each part the pass draws on its own (a top-level item, a zoomed cell) keeps the
// serial of its picture and the rectangle it covers. Two passes of the same look differ only
// inside the rectangles of the parts whose pictures changed. Graphics thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

struct obs_scene;
struct obs_source;

namespace deck_player {

struct CanvasRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // canvas units, x1 and y1 excluded
};

class SceneChanges {
 public:
  template <typename T>
  void AddLook(const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) look_ = (look_ ^ bytes[i]) * 1099511628211ull;
  }
  // The scene's own source (its size), then each top-level item, nested scenes within their item.
  void AddScene(obs_source* sceneSource, obs_scene* scene);
  // A cell drawn over the scene with its own transform, clipped to the rectangle.
  void AddZoomed(obs_source* source, const float matrix[16], const CanvasRect& clip);

  uint64_t look() const { return look_; }
  // Each part's picture, in the order of the parts.
  std::vector<uint64_t> Pictures() const;
  // The rectangles of the parts whose pictures differ from `before`'s: false when the looks
  // differ (everything is to be drawn).
  bool ChangedSince(const SceneChanges& before, std::vector<CanvasRect>* rects) const;

 private:
  struct Part {
    uint64_t picture = 0;
    CanvasRect rect;
  };
  uint64_t look_ = 14695981039346656037ull;
  std::vector<Part> parts_;
};

}  // namespace deck_player
