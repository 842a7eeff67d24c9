#pragma once
// One turn of a conversation with Nerin: a question as a bubble at the right, or an answer (or an
// error) as formatted text with the pictures the answer used, and an optional save button.
#include <QWidget>
#include <functional>

#include "app/api/nerin.h"

namespace ui {
class NetPicture;
}

class EvidenceThumb : public QWidget {
 public:
  static constexpr int kWidth = 116;
  EvidenceThumb(const NerinEvidence& evidence, std::function<void()> onTap, QWidget* parent = nullptr);
  // "18:05", empty without a time.
  static QString timeText(const NerinEvidence& evidence);
  // Camera, label and time, the empty ones left out, joined with " · ".
  static QString tooltipText(const NerinEvidence& evidence);
  bool clickable() const { return bool(onTap_); }
  ui::NetPicture* picture() const { return picture_; }

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  std::function<void()> onTap_;
  ui::NetPicture* picture_;
  bool pressed_ = false;
};

class NerinTurnView : public QWidget {
 public:
  static constexpr int kMostThumbs = 12;
  NerinTurnView(const NerinTurn& turn, std::function<void(const NerinEvidence&)> onEvidence,
                std::function<void()> onSave = {}, QWidget* parent = nullptr);
};
