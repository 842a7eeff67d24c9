/*
 * Builds the pieces that a conversation page puts together: an ask button, a working row, a smooth
 * scroll and the picture dialog with its way to the live camera. The functions keep no state
 * between calls. What runs later, on a press or a timer, guards against widgets that are gone by
 * then with QPointer or a Qt owner.
 */
#include "app/nerin/chat_parts.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVariantAnimation>
#include <algorithm>

#include "app/ui/bar_button.h"
#include "app/ui/palette.h"
#include "app/ui/show_picture.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

// While busy the button gets an empty function besides the disabled flag, so a press would have
// nothing to run.
ui::BarButton* askButton(const QString& tooltip, bool busy, std::function<void()> ask, QWidget* parent) {
  return new ui::BarButton({QStringLiteral("arrow_upward"),
                            tooltip,
                            QStringLiteral("Ask"),
                            false,
                            {},
                            busy ? std::function<void()>() : std::move(ask),
                            !busy},
                           parent);
}

QHBoxLayout* workingRow(const QString& words, bool centred, QWidget* parent) {
  auto* row = new QHBoxLayout;
  if (centred)
    row->addStretch(1);
  else
    row->setSpacing(10);
  row->addWidget(new ui::Spinner(14, ui::pal::accentLight, 2, parent));
  if (centred) row->addSpacing(12);
  row->addWidget(new ui::TextLine(words, ui::T::body(ui::pal::textSecondary), parent), centred ? 0 : 1);
  if (centred) row->addStretch(1);
  return row;
}

// `area` is called inside the timer because a rebuild before then may replace the scroller; a null
// or another kind of widget ends the glide quietly. The animation is a child of the scroller, so
// it cannot outlive the scroll bar it moves.
void glideTo(QObject* owner, std::function<QWidget*()> area, std::function<int(QScrollArea*)> offset) {
  QTimer::singleShot(0, owner, [area = std::move(area), offset = std::move(offset)] {
    auto* scroller = qobject_cast<QScrollArea*>(area());
    if (!scroller) return;
    QScrollBar* bar = scroller->verticalScrollBar();
    auto* anim = new QVariantAnimation(scroller);
    anim->setStartValue(bar->value());
    // An offset of 900 in a range of 0 to 700 glides to 700.
    anim->setEndValue(std::clamp(offset(scroller), bar->minimum(), bar->maximum()));
    anim->setDuration(180);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(anim, &QVariantAnimation::valueChanged, scroller,
                     [bar](const QVariant& v) { bar->setValue(v.toInt()); });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

void glideToEnd(QObject* owner, std::function<QWidget*()> area) {
  glideTo(owner, std::move(area), [](QScrollArea* scroller) { return scroller->verticalScrollBar()->maximum(); });
}

void showEvidence(QWidget* page, const NerinEvidence& evidence, const QStringList& caption,
                  std::function<void(const QString&)> showNamed) {
  QStringList parts;
  // Empty parts are left out so that no separator stands alone: "Gate", "" and "10:42" give "Gate
  // · 10:42".
  for (const QString& part : caption)
    if (!part.isEmpty()) parts << part;
  ui::PictureDialog::ControlsBuilder controls;
  if (!evidence.camera.isEmpty()) {
    QPointer<QWidget> self(page);
    const QString camera = evidence.camera;
    controls = [self, camera, showNamed = std::move(showNamed)](ui::PictureDialog* dialog) -> QList<QWidget*> {
      QPointer<ui::PictureDialog> d(dialog);
      return {new ui::BarButton({QStringLiteral("videocam"),
                                 QStringLiteral("Close this and bring the camera onto the wall"),
                                 QStringLiteral("See the camera live"),
                                 false,
                                 {},
                                 [self, d, camera, showNamed] {
                                   // The dialog closes before the page is told, and each is
                                   // checked on its own, since either may be gone.
                                   if (d) d->dismiss();
                                   if (self && showNamed) showNamed(camera);
                                 }})};
    };
  }
  ui::showPicture(page, QUrl(evidence.picture), controls, parts.join(QStringLiteral(" · ")));
}
