/*
 * Builds one row of widgets over a painted gradient and opens the account menu as an overlay on
 * the whole window. Account details come from the Session: its changed signal relabels the account
 * button, while the menu reads email and plan afresh at each opening. menu_ records whether the
 * menu is open: openAccountMenu sets it together with signOut_, and closeAccountMenu clears both,
 * whether a second press, the overlay, the sign-out row or the destructor calls it. The bar keeps
 * a plain pointer to the session, so the session must outlive it.
 */
#include "app/shell/station_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "app/api/session.h"
#include "app/shell/guard.h"
#include "app/shell/window_setup.h"
#include "app/ui/bar_button.h"
#include "app/ui/booth_clock.h"
#include "app/ui/brand.h"
#include "app/ui/drag_area.h"
#include "app/ui/hover_row.h"
#include "app/ui/icons.h"
#include "app/ui/menu_overlay.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/window_buttons.h"

namespace {

// Holds its own copies of the two texts and has no setter, so an open menu keeps showing what the
// session held when it was opened.
class MenuHeader : public QWidget {
 public:
  MenuHeader(QString email, QString plan, QWidget* parent)
      : QWidget(parent), email_(std::move(email)), plan_(std::move(plan)) {
    setFixedHeight(56);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawText(p, QRectF(12, 10, width() - 24, 20), ui::T::title().withSize(13.5), email_,
                 Qt::AlignLeft | Qt::AlignVCenter);
    ui::drawText(p, QRectF(12, 30, width() - 24, 18), ui::T::caption(), plan_, Qt::AlignLeft | Qt::AlignVCenter);
    p.fillRect(QRectF(0, height() - 1, width(), 1), ui::pal::rule);
  }

 private:
  QString email_, plan_;
};

class MenuEntry : public QWidget {
 public:
  MenuEntry(QString icon, QString label, QWidget* parent)
      : QWidget(parent), icon_(std::move(icon)), label_(std::move(label)) {
    setFixedHeight(22);
    // Mouse events pass through to the HoverRow around the entry, which does the hovering and
    // clicking.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawIcon(p, QRectF(0, 0, 18, height()), icon_, ui::pal::textSecondary, 17);
    ui::drawText(p, QRectF(28, 0, width() - 28, height()), ui::T::body(), label_, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString icon_, label_;
};

}  // namespace

StationBar::StationBar(Session* session, bool isScreen, QWidget* parent)
    : ui::DragArea(parent), session_(session), isScreen_(isScreen) {
  setObjectName(QStringLiteral("stationBar"));
  QWidget* bar = this;
  setFixedHeight(48);
  auto* row = new QHBoxLayout(bar);
  // No right margin, so that the window buttons reach the bar's edge.
  row->setContentsMargins(16, 0, 0, 0);
  row->setSpacing(4);
  wordmark_ = new ui::Wordmark(14, isScreen ? QStringLiteral("Extra screen") : QString(), bar);
  row->addWidget(wordmark_);
  row->addStretch(1);
  row->addWidget(new ui::BoothClock(bar));
  row->addWidget(new ui::BarDivider(bar));
  // Turns null once the bar is gone, so a callback that outlives it does nothing.
  QPointer<StationBar> self(this);
  auto* full = new ui::BarButton({ui::icon::fullscreen, QStringLiteral("Full screen"), {}, false, {}, [self] {
                                    if (self) toggleFullScreen(self->window());
                                  }},
                                 bar);
  row->addWidget(full);
  account_ = new ui::BarButton({ui::icon::account, QStringLiteral("Account"), session->email(), false, {}, [self] {
                                  if (self) self->openAccountMenu();
                                }},
                               bar);
  account_->setObjectName(QStringLiteral("accountButton"));
  row->addWidget(account_);
  row->addSpacing(4);
  row->addWidget(new ui::WindowButtons(bar));
  connect(session, &Session::changed, this, [self] {
    if (self) self->account_->setLabel(self->session_->email());
  });
}

StationBar::~StationBar() { closeAccountMenu(); }

void StationBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, QColor::fromRgba(0xFF0A0D12));
  g.setColorAt(1, QColor::fromRgba(0xFF080B0F));
  p.fillRect(rect(), g);
  p.fillRect(QRectF(0, height() - 1, width(), 1), ui::pal::rule);
}

void StationBar::resizeEvent(QResizeEvent*) {
  // An extra screen keeps the suffix given in the constructor. Otherwise the window's width
  // decides, not the bar's: 1439 clears the suffix, 1440 shows it.
  if (!isScreen_) wordmark_->setSuffix(window()->width() >= 1440 ? QStringLiteral("Vaviviz") : QString());
}

void StationBar::openAccountMenu() {
  // A second press on the account button closes the menu instead of stacking another.
  if (menu_) return closeAccountMenu();
  QWidget* window = this->window();
  const int width = 280;
  const QPoint below = account_->mapTo(window, QPoint(account_->width(), account_->height() + 6));
  // Right-aligned to the button: a right edge at 1200 puts the card's left at 920. The height has
  // to match what the column stacks: header 56, spacing 6, row 36 (entry 22 plus 7 above and
  // below) and bottom margin 6, so 104 in all.
  QRect card(below.x() - width, below.y(), width, 56 + 6 + 36 + 6);
  // Keeps the card off the window's right edge: at a width of 1000, a right() of 1010 moves back
  // to 992.
  if (card.right() > window->width() - 8) card.moveRight(window->width() - 8);
  QPointer<StationBar> self(this);
  auto* overlay = new ui::MenuOverlay(window, card, [self] {
    if (self) self->closeAccountMenu();
  });
  auto* content = new QWidget(overlay);
  content->setGeometry(card);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(6);
  column->addWidget(new MenuHeader(session_->email(), session_->plan().value_or(QString()), content));
  // Captured apart from self, so that signing out still runs if the bar has gone by then.
  Session* session = session_;
  auto* signOut = new ui::HoverRow(new MenuEntry(ui::icon::logout, QStringLiteral("Sign out"), nullptr),
                                   {[self, session] {
                                      if (self) self->closeAccountMenu();
                                      spawn(session->signOut());
                                    },
                                    {}, false, QMargins(12, 7, 12, 7)},
                                   content);
  signOut->setObjectName(QStringLiteral("signOut"));
  auto* pad = new QHBoxLayout;
  pad->setContentsMargins(6, 0, 6, 0);
  pad->addWidget(signOut);
  column->addLayout(pad);
  menu_ = overlay;
  signOut_ = signOut;
  overlay->show();
  overlay->raise();
  overlay->setFocus();
}

void StationBar::closeAccountMenu() {
  // Makes a repeated call harmless, as when the destructor runs with no menu open.
  if (!menu_) return;
  menu_->hide();
  // Deleted later, not at once: the sign-out row calls this from its own click handler and sits
  // inside the overlay. Hiding it first takes it off the screen right away.
  menu_->deleteLater();
  menu_ = nullptr;
  // Points into the overlay, so it must not outlive menu_.
  signOut_ = nullptr;
}
