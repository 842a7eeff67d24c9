/*
 * Builds the signed-in screen as a fixed-height bar above a wall area that takes the remaining
 * height, and runs the account menu. The wall area repaints when its controller signals a change
 * and reads the counts or the error at paint time. The account button toggles a menu overlay that
 * is parented to the window rather than to the shell, so the shell has to close it itself.
 * Callbacks hold guarded pointers to the shell, because signing out or closing can destroy it
 * before they run.
 */
#include "app/shell/signed_in_shell.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "app/api/session.h"
#include "app/shell/guard.h"
#include "app/shell/stand_ins.h"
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

class TopBar : public ui::DragArea {
 public:
  using ui::DragArea::DragArea;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor::fromRgba(0xFF0A0D12));
    g.setColorAt(1, QColor::fromRgba(0xFF080B0F));
    p.fillRect(rect(), g);
    p.fillRect(QRectF(0, height() - 1, width(), 1), ui::pal::rule);
  }
};

// The wall's place: a 16:9 box of empty cells and a note on what the account holds.
class WallArea : public QWidget {
 public:
  WallArea(standin::WallController* controller, QWidget* parent) : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("wallArea"));
    // The controller may be null, in which case the note keeps its loading text. qOverload<> picks
    // the update() that takes no arguments.
    if (controller_) connect(controller_, &standin::WallController::changed, this, qOverload<>(&QWidget::update));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::black);
    const QRectF area = QRectF(rect()).adjusted(12, 12, -12, -12);
    // Fits the largest 16:9 box into the area left by the 12 px margins. A 1000x700 widget leaves
    // 976x676, and 976 * 9 / 16 = 549 fits, so width decides. A 1200x400 widget leaves 1176x376,
    // where 661.5 is too tall, so height decides and the box is about 668x376.
    QSizeF box(area.width(), area.width() * 9 / 16);
    if (box.height() > area.height()) box = QSizeF(area.height() * 16 / 9, area.height());
    const QRectF wall(area.center() - QPointF(box.width() / 2, box.height() / 2), box);
    const int n = 2;
    const double gap = 4;
    // The gaps come off before dividing, so cells and gaps together fill the box exactly: a 976 px
    // wide wall gives (976 - 4) / 2 = 486 px per cell.
    const double cw = (wall.width() - gap * (n - 1)) / n, ch = (wall.height() - gap * (n - 1)) / n;
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        const QRectF cell(wall.left() + c * (cw + gap), wall.top() + r * (ch + gap), cw, ch);
        QPainterPath path;
        path.addRoundedRect(cell, 6, 6);
        QLinearGradient g(cell.topLeft(), cell.bottomLeft());
        g.setColorAt(0, QColor::fromRgba(0xFF0B0F15));
        g.setColorAt(1, QColor::fromRgba(0xFF07090D));
        p.fillPath(path, g);
        p.setPen(QPen(ui::pal::rule, 1));
        p.drawPath(path);
        ui::drawIcon(p, cell, ui::icon::videocam, QColor::fromRgba(0xFF1A212B), qMin(cw, ch) * 0.18);
      }
    }
    // The note, on a card in the middle.
    const QRectF card(wall.center() - QPointF(190, 62), QSizeF(380, 124));
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, 12, 12);
    // The shadow goes down before the card's fill, which then covers the part of it lying under
    // the card.
    ui::drawShadow(p, card, 12, QColor::fromRgba(0x99000000), 6, 18);
    p.fillPath(cardPath, QColor::fromRgba(0xF00A0D12));
    p.setPen(QPen(ui::pal::border, 1));
    p.drawPath(cardPath);
    ui::paintEyeMark(p, QPointF(card.center().x() - 18, card.top() + 18), 36);
    ui::drawText(p, QRectF(card.left(), card.top() + 58, card.width(), 24), ui::T::title(),
                 QStringLiteral("The wall is empty"), Qt::AlignCenter);
    QString line = QStringLiteral("Loading the cameras of this account…");
    QColor colour = ui::pal::textSecondary;
    // Until the first load finishes the counts mean nothing, so the loading text stays. After that
    // an error takes precedence over the counts.
    if (controller_ && controller_->loaded()) {
      if (controller_->error()) {
        line = *controller_->error();
        colour = QColor::fromRgba(0xFFFCA5A5);
      } else {
        const int cams = controller_->cameraCount(), sites = controller_->siteCount();
        // Each noun gets its own plural, so 1 and 2 give "1 camera on 2 sites", and zero takes the
        // plural too.
        line = QStringLiteral("%1 camera%2 on %3 site%4 in this account.")
                   .arg(cams)
                   .arg(cams == 1 ? "" : "s")
                   .arg(sites)
                   .arg(sites == 1 ? "" : "s");
      }
    }
    ui::drawText(p, QRectF(card.left() + 16, card.top() + 84, card.width() - 32, 22), ui::T::body(colour), line,
                 Qt::AlignCenter);
  }

 private:
  // Turns null by itself if the controller is deleted first, so a late repaint falls back to the
  // loading text instead of reading freed memory.
  QPointer<standin::WallController> controller_;
};

class MenuHeader : public QWidget {
 public:
  MenuHeader(QString email, QString plan, QWidget* parent)
      : QWidget(parent), email_(std::move(email)), plan_(std::move(plan)) {
    setFixedHeight(56);
    // The header is only a label, so mouse events pass through it to whatever lies beneath.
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

// The painted icon and label of a menu row. It ignores the mouse so that hover and clicks reach
// the HoverRow wrapped around it. Its height of 22 is part of the card height computed in
// openAccountMenu().
class MenuEntry : public QWidget {
 public:
  MenuEntry(QString icon, QString label, QWidget* parent)
      : QWidget(parent), icon_(std::move(icon)), label_(std::move(label)) {
    setFixedHeight(22);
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

SignedInShell::SignedInShell(Session* session, standin::WallController* controller, standin::WallVideo* video,
                             AlertFeed* feed, bool isScreen, standin::ScreenHub* hub, QWidget* parent)
    : QWidget(parent), session_(session), isScreen_(isScreen) {
  Q_UNUSED(video);
  Q_UNUSED(feed);
  Q_UNUSED(hub);
  setObjectName(QStringLiteral("signedInShell"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new TopBar(this);
  bar->setFixedHeight(48);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(16, 0, 0, 0);
  row->setSpacing(4);
  wordmark_ = new ui::Wordmark(14, isScreen ? QStringLiteral("Extra screen") : QString(), bar);
  row->addWidget(wordmark_);
  row->addStretch(1);
  row->addWidget(new ui::BoothClock(bar));
  row->addWidget(new ui::BarDivider(bar));
  QPointer<SignedInShell> self(this);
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
  column->addWidget(bar);
  column->addWidget(new WallArea(controller, this), 1);
  // Keeps the button's label in step with the session's email. Using the shell as context drops
  // the connection when the shell is destroyed.
  connect(session, &Session::changed, this, [self] {
    if (self) self->account_->setLabel(self->session_->email());
  });
}

// The overlay is a child of the window and would outlive the shell, so it is closed here.
SignedInShell::~SignedInShell() { closeAccountMenu(); }

void SignedInShell::resizeEvent(QResizeEvent*) {
  // The suffix depends on the width of the whole window: it shows from 1440 px and is cleared at
  // 1439. An extra screen keeps the suffix set in the constructor.
  if (!isScreen_) wordmark_->setSuffix(window()->width() >= 1440 ? QStringLiteral("Vaviviz") : QString());
}

void SignedInShell::openAccountMenu() {
  // A second press on the account button closes the open menu, so at most one overlay exists per
  // shell.
  if (menu_) return closeAccountMenu();
  QWidget* window = this->window();
  const int width = 280;
  // The button's bottom right corner plus a 6 px gap, in window coordinates because the overlay's
  // parent is the window.
  const QPoint below = account_->mapTo(window, QPoint(account_->width(), account_->height() + 6));
  // The height adds up the column below: header 56, spacing 6, sign-out row 36 (the 22 px entry
  // with 7 px above and below) and bottom margin 6, making 104. Change these together with the
  // layout.
  QRect card(below.x() - width, below.y(), width, 56 + 6 + 36 + 6);
  // Keeps the card 8 px off the window's right edge. In a 1280 px window, a button ending at x =
  // 1276 puts the card's right() at 1275, which is past 1272, so the card moves left by 3 px.
  if (card.right() > window->width() - 8) card.moveRight(window->width() - 8);
  QPointer<SignedInShell> self(this);
  auto* overlay = new ui::MenuOverlay(window, card, [self] {
    if (self) self->closeAccountMenu();
  });
  auto* content = new QWidget(overlay);
  content->setGeometry(card);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(6);
  column->addWidget(new MenuHeader(session_->email(), session_->plan().value_or(QString()), content));
  // Copied out of the shell so that the click handler can still sign out if the shell is gone by
  // then. The session itself must outlive the menu.
  Session* session = session_;
  auto* signOut = new ui::HoverRow(new MenuEntry(ui::icon::logout, QStringLiteral("Sign out"), nullptr),
                                   {[self, session] {
                                      // The menu closes before sign-out starts, since signing out
                                      // may take down the shell. spawn() logs a failure of the
                                      // detached task.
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

void SignedInShell::closeAccountMenu() {
  if (!menu_) return;
  menu_->hide();
  // Deletion is deferred because this can run inside a click handler of the menu's own child, and
  // deleting the overlay at once would destroy the widget whose handler is still running. Hiding
  // it first makes it vanish immediately.
  menu_->deleteLater();
  // Both pointers are cleared together, so accountMenuOpen() and signOutEntry() never refer to an
  // overlay that is waiting to be deleted.
  menu_ = nullptr;
  signOut_ = nullptr;
}
