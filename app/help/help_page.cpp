/*
 * Builds the frame of the Help page and draws its camera-check half. The constructor makes two
 * slots, one for the check and one for support, and puts them in a widget that places them by
 * width. Picking a camera sets serial_ and calls _run, which starts runCheck; its facts are turned
 * into result_ by judge. rebuildCheck then draws the half afresh from serial_, checking_ and
 * result_, as a camera table, a waiting view or the findings. State has to be changed before a
 * rebuild, since the view is made from it at that moment. The run counter lets a late answer be
 * told from the current one.
 */
#include "app/help/help_page.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <array>
#include <cmath>

#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/charts.h"
#include "app/ui/editors.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/lazy_list.h"
#include "app/ui/page_boxes.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/slot.h"
#include "app/ui/spinner.h"
#include "app/ui/status_dot.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/tinted_panel.h"
#include "app/ui/tooltip.h"
#include "app/ui/vaviviz_page.h"

namespace {

// fromRgba reads the top byte as alpha, so the leading FF makes these opaque; withOpacity is used
// where a paler one is wanted.
const QColor kGreen = QColor::fromRgba(0xFF10B981);
const QColor kRed = QColor::fromRgba(0xFFEF4444);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kGrey = QColor::fromRgba(0xFF93A1B5);
const QColor kDim = QColor::fromRgba(0xFF5C6A7E);
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
// Used between the two sides in both arrangements, across when they are in a row and down when
// they are stacked.
constexpr int kSideGap = 12;
constexpr int kRowHeight = 40;

// The two sides: side by side from 900 of width, else one above the other, each half the room
// less the gap.
class Sides : public QWidget {
 public:
  // The sides become children of this widget and have no layout; resizeEvent alone places them.
  Sides(QWidget* first, QWidget* second, QWidget* parent) : QWidget(parent), first_(first), second_(second) {
    first_->setParent(this);
    second_->setParent(this);
  }
  // Answers from the present width, so before the first resize it does not yet tell how the page
  // will look.
  bool inRow() const { return width() >= 900; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int w = width(), h = height();
    if (inRow()) {
      // Integer division keeps both halves equal and leaves an odd pixel to the gap: 1001 wide
      // gives halves of 494, the second starting at 507, so 13 pixels lie between them.
      const int half = (w - kSideGap) / 2;
      first_->setGeometry(0, 0, half, h);
      second_->setGeometry(w - half, 0, half, h);
    } else {
      const int half = (h - kSideGap) / 2;
      first_->setGeometry(0, 0, w, half);
      second_->setGeometry(0, h - half, w, half);
    }
  }

 private:
  QWidget* first_;
  QWidget* second_;
};

// The room the camera table leaves a camera's name before its words take two lines.
constexpr int kNameRoom = 90;
// Counted three times in a line: before the state, the card and the battery column.
constexpr int kColumnGap = 8;

// One line of the camera table, or its header: the state, card and battery columns as wide as
// their widest words and the name taking the rest; when the name would get less than kNameRoom,
// the card's and then the state's words take two lines (narrower, the cells wrap), so no word is
// ever cut. Header and rows place their columns by the same widths, so they stay in line.
class TableLine : public QWidget {
 public:
  using Widths = std::array<int, 3>;  // state, card, battery
  // The widths come from the caller, measured over the whole table, because a line on its own
  // cannot know what the other lines need.
  TableLine(QWidget* name, std::array<QWidget*, 3> cells, Widths oneLine, Widths twoLines, QWidget* parent = nullptr)
      : QWidget(parent), name_(name), cells_(cells), oneLine_(oneLine), twoLines_(twoLines) {
    name_->setParent(this);
    for (QWidget* cell : cells_) cell->setParent(this);
  }
  // The height is that of the battery cell, which is a TextLine in the header and in the rows
  // alike, while the rows' other two cells are blocks that can wrap.
  QSize sizeHint() const override { return {0, cells_[2]->sizeHint().height()}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const QRect area = contentsRect();
    Widths widths = oneLine_;
    // Captures widths by reference, so the loop below sees the room as it is after each column was
    // narrowed.
    const auto nameRoom = [&] { return area.width() - 3 * kColumnGap - widths[0] - widths[1] - widths[2]; };
    // The card column gives way first, and the state column only if that was not enough. With
    // one-line widths 180, 150 and 70 in an area of 500, the name has 500 - 24 - 400 = 76, under
    // 90; a two-line card of 90 raises that to 136 and the state keeps its one line.
    for (int column : {1, 0})
      if (nameRoom() < kNameRoom) widths[column] = twoLines_[column];
    // QRect::right() is the last pixel inside the rectangle, so one is added to get the edge the
    // columns are measured from.
    int x = area.right() + 1;
    // Columns are laid from the right edge leftwards, so what remains on the left is the name's,
    // and x has already given up the gap beside it.
    for (int column = 2; column >= 0; --column) {
      x -= widths[column];
      cells_[column]->setGeometry(x, area.top(), widths[column], area.height());
      x -= kColumnGap;
    }
    // In a very narrow area the columns alone can pass the left edge; the name then gets zero
    // width and not a negative one.
    name_->setGeometry(area.left(), area.top(), std::max(0, x - area.left()), area.height());
  }

 private:
  QWidget* name_;
  std::array<QWidget*, 3> cells_;
  Widths oneLine_;
  Widths twoLines_;
};

// `text` with its " · " groups held whole: a wrapped line breaks only after a "·", never inside
// "29 GB" or "66% used".
QString wholeGroups(const QString& text) {
  // "29 GB · 66% used" is split into two groups, the spaces inside them become no-break ones, and
  // the join puts a no-break space before the dot and a plain one after it. Text without a dot is
  // one group and cannot break at its spaces; empty text stays empty.
  QStringList groups = text.split(QStringLiteral(" · "));
  for (QString& group : groups) group.replace(QLatin1Char(' '), QChar::Nbsp);
  return groups.join(QString(QChar::Nbsp) + QStringLiteral("· "));
}

// The width of `text` on two lines broken at the plain space that makes the longer line shortest
// (no-break spaces hold their words together, as they do when the text wraps).
int twoLineWidth(const ui::TextStyle& style, const QString& text) {
  // Rounded up with 2 pixels to spare, the same sum as widthOf in _camerasList, so one-line and
  // two-line widths can be compared.
  const auto width = [&](const QString& t) { return int(std::ceil(ui::textSize(style, t).width())) + 2; };
  // The one-line width is the starting value, so text without a plain space simply returns that.
  // "Online, not on the wall" is tried at its four spaces, and breaking after "not" leaves two
  // lines of about equal length, which beats "Online," over "not on the wall".
  int best = width(text);
  for (int at = text.indexOf(' '); at > 0; at = text.indexOf(' ', at + 1))
    best = std::min(best, std::max(width(text.left(at)), width(text.mid(at + 1))));
  return best;
}

// A tinted box with an icon and a sentence: the finding's banner.
class FindingBanner : public QWidget {
 public:
  // tone_ is set before the body runs, so the icon and the painted panel share one colour. A
  // finding that is not fine is amber here; red is kept for the single steps that failed.
  FindingBanner(bool fine, const QString& text, QWidget* parent) : QWidget(parent), tone_(fine ? kGreen : kAmber) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new ui::IconView(fine ? "check_circle" : "error_outline", tone_, 20, this), 0, Qt::AlignTop);
    row->addWidget(new ui::TextBlock(text, ui::T::title().withLineHeight(1.4), this), 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawTintedPanel(p, QRectF(rect()), tone_, 0.45);
  }

 private:
  QColor tone_;
};

// The number of a piece of advice in a small dark circle.
class Numeral : public QWidget {
 public:
  // The fixed square is what makes the ellipse in paintEvent a circle, and it keeps the layout
  // from stretching it beside a long piece of advice.
  Numeral(int n, QWidget* parent) : QWidget(parent), n_(n) { setFixedSize(20, 20); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::pal::pressed);
    p.drawEllipse(QRectF(rect()));
    p.setPen(ui::pal::text);
    p.setFont(ui::T::caption().font);
    p.drawText(rect(), Qt::AlignCenter, QString::number(n_));
  }

 private:
  int n_;
};

}  // namespace

// The editors are made once as children of the page and hidden at once, since they belong to no
// layout yet and would otherwise show in the page's corner. The slots must exist before the first
// rebuild of either half.
HelpPage::HelpPage(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  subject_ = ui::lineEditor(QStringLiteral("In a few words"), 200, this);
  body_ = ui::textEditor(QStringLiteral("What happens, since when, and what you have tried"), 5000, 0, 0, this);
  reply_ = ui::textEditor(QStringLiteral("Write a reply"), 5000, 1, 4, this);
  for (QWidget* w : {static_cast<QWidget*>(subject_), static_cast<QWidget*>(body_), static_cast<QWidget*>(reply_)})
    w->hide();

  checkSlot_ = new ui::Slot;
  supportSlot_ = new ui::Slot;
  auto* body = new QWidget;
  auto* inset = new QVBoxLayout(body);
  inset->setContentsMargins(16, 16, 16, 16);
  // The slots are made without a parent; Sides adopts them here.
  sides_ = new Sides(checkSlot_, supportSlot_, body);
  inset->addWidget(sides_);
  auto* page = new ui::VavivizPage(QStringLiteral("support_agent"), QStringLiteral("Help"),
                                   QStringLiteral("Find out why a camera is not playing, and reach the support team."),
                                   {}, {}, body, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(page);

  // A serial that is not among the cameras does no harm: _run returns without starting and the
  // rebuild below shows the table.
  serial_ = in_.checkFirst;
  if (serial_) _run();
  rebuildCheck();
  _loadTickets();
  rebuildSupport();
}

// A check or request may still be waiting when the page goes; the coroutines hold a QPointer to
// the page and stop when they find it null.
HelpPage::~HelpPage() = default;

// Each rebuild puts a new widget in the slot, so ask again after a change and do not keep the
// pointer.
QWidget* HelpPage::checkSide() const { return checkSlot_->content(); }
QWidget* HelpPage::supportSide() const { return supportSlot_->content(); }
// sides_ is held as a plain QWidget because Sides is local to this file; the constructor is where
// it is set, so the cast holds.
bool HelpPage::sidesInRow() const { return static_cast<Sides*>(sides_)->inRow(); }

// Compares with the last camera asked for from outside, not with the one on show. If "A" was asked
// for and the user has since gone back to the table, being handed "A" again, or nothing, leaves
// the table alone; "B" starts a check.
void HelpPage::setCheckFirst(const std::optional<QString>& serial) {
  if (!serial || serial == in_.checkFirst) {
    in_.checkFirst = serial ? serial : in_.checkFirst;
    return;
  }
  in_.checkFirst = serial;
  serial_ = serial;
  _run();
  rebuildCheck();
}

// The verb carries its own leading space because %3 follows %2 directly: 1 of 6 gives "1 of 6 is
// not playing", 2 of 6 gives "2 of 6 are not playing".
QString HelpPage::listSubtitle(int troubled, int total) {
  if (troubled == 0) return QStringLiteral("All %1 look fine. Click one to check it anyway.").arg(total);
  return QStringLiteral("%1 of %2%3 not playing. Click one to find out why.")
      .arg(troubled)
      .arg(total)
      .arg(troubled == 1 ? QStringLiteral(" is") : QStringLiteral(" are"));
}

// Without a phase the online flag decides; with one the flag is not looked at, so "live" reads
// "Playing" even if online is false. A phase that is not named here falls through to "Connecting".
HelpPage::StateLook HelpPage::stateLook(const std::optional<QString>& phase, bool online) {
  if (!phase) {
    if (online) return {QStringLiteral("Online, not on the wall"), ui::pal::withOpacity(kGreen, 0.5)};
    return {QStringLiteral("Offline"), kRed};
  }
  if (*phase == QLatin1String("live")) return {QStringLiteral("Playing"), kGreen};
  if (*phase == QLatin1String("authFailed")) return {QStringLiteral("Password refused: reset it"), kRed};
  if (*phase == QLatin1String("offline") || *phase == QLatin1String("error"))
    return {QStringLiteral("Not playing"), kRed};
  return {QStringLiteral("Connecting"), kAmber};
}

// Looks the serial up afresh on each call and returns a copy. An empty answer covers both no
// choice and a serial missing from the list, and rebuildCheck shows the table for either.
std::optional<Camera> HelpPage::_cam() const {
  if (!serial_) return std::nullopt;
  for (const Camera& c : in_.cameras)
    if (c.serial() == *serial_) return c;
  return std::nullopt;
}

// Keeps the order of the cameras. An unset notPlaying counts no camera as troubled, as calling an
// empty std::function would throw.
QList<Camera> HelpPage::_troubled() const {
  QList<Camera> out;
  for (const Camera& c : in_.cameras)
    if (in_.notPlaying && in_.notPlaying(c)) out.append(c);
  return out;
}

// Picking the camera already on show starts a new run as well.
void HelpPage::pick(const QString& serial) {
  serial_ = serial;
  _run();
  rebuildCheck();
}

// A check still under way is not cancelled. Its answer may be stored, but the table stays up
// because serial_ is empty, and the next _run clears that result.
void HelpPage::allCameras() {
  serial_.reset();
  result_.reset();
  rebuildCheck();
}

// The number is raised and the flags are set before the coroutine is spawned, because it can run
// on at once; setting them afterwards could wipe an answer that had already come. The rebuild at
// the end draws whichever state was reached.
void HelpPage::_run() {
  const std::optional<Camera> camera = _cam();
  if (!camera) return;
  const int run = ++runs_;
  checking_ = true;
  result_.reset();
  spawn(runCheck(*camera, run));
  rebuildCheck();
}

// Camera and run number are taken by value: the coroutine outlives the call that started it. The
// check pointer is used without a test, so the inputs must bring one.
QCoro::Task<> HelpPage::runCheck(Camera camera, int run) {
  QPointer<HelpPage> self(this);
  const std::optional<QString> phase = in_.phaseOf ? in_.phaseOf(camera.serial()) : std::nullopt;
  const CheckFacts facts = co_await in_.check->gather(camera, phase);
  // From here on members are reached through self, since the page may have been closed during the
  // wait.
  if (!self) co_return;
  ++self->checksAnswered_;
  // An overtaken run leaves without touching checking_, which now belongs to the later run. If A
  // is run 1 and B run 2, A's answer finds runs_ at 2 and is dropped while B's spinner keeps
  // turning.
  if (self->runs_ != run) co_return;
  self->result_ = judge(camera, facts);
  self->checking_ = false;
  self->rebuildCheck();
}

// Makes the whole section anew from the current state, buttons included, so a change of checking_
// or result_ shows only after a call to this.
void HelpPage::rebuildCheck() {
  const std::optional<Camera> camera = _cam();
  if (!camera) {
    checkSlot_->set(_camerasList());
    return;
  }
  QPointer<HelpPage> self(this);
  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  // While a check is under way the button gets other words and an empty action, so it cannot start
  // a second one. Writing out std::function gives both arms of the choice one type.
  auto* again = new ui::BarButton({QStringLiteral("troubleshoot"),
                                   QStringLiteral("Ask this station and our cloud about this camera again"),
                                   checking_ ? QStringLiteral("Checking…") : QStringLiteral("Check again"), false, {},
                                   checking_ ? std::function<void()>() : [self] {
                                     if (self) self->_run();
                                   }},
                                  buttons);
  again->setObjectName(QStringLiteral("checkAgain"));
  row->addWidget(again);
  auto* back = new ui::BarButton({QStringLiteral("arrow_back"),
                                  QStringLiteral("Back to the list of cameras"),
                                  QStringLiteral("All cameras"),
                                  false,
                                  {},
                                  [self] {
                                    if (self) self->allCameras();
                                  }},
                                 buttons);
  back->setObjectName(QStringLiteral("allCameras"));
  row->addWidget(back);

  QWidget* content;
  // Testing result_ too means the else branch can read it without a further check.
  if (checking_ || !result_) {
    content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    // One part of stretch above and two below put the spinner a third of the way down the spare
    // height.
    column->addStretch(1);
    column->addWidget(new ui::Spinner(22, ui::pal::accentLight, 2, content), 0, Qt::AlignHCenter);
    column->addWidget(new ui::TextLine(QStringLiteral("Asking about ") + camera->name() + QStringLiteral("…"),
                                       ui::T::body(ui::pal::textSecondary), content, Qt::AlignHCenter));
    if (camera->cellular())
      column->addWidget(new ui::TextBlock(
          QStringLiteral("A 4G camera that is asleep is woken for this, which uses a little of its data and battery."),
          ui::T::caption(), content, false, Qt::AlignHCenter));
    column->addStretch(2);
  } else {
    content = _found(*camera, *result_);
  }
  checkSlot_->set(new ui::Section(QStringLiteral("Checking ") + camera->name(),
                                  QStringLiteral("The questions support would ask, asked for you. It takes up to half "
                                                 "a minute."),
                                  buttons, content, true));
}

// Troubled cameras come first and the rest follow in their given order. Column widths are measured
// over all cameras before a row is made, since the header and the separately built rows have to
// agree on them.
QWidget* HelpPage::_camerasList() {
  const QList<Camera> troubled = _troubled();
  QList<Camera> ordered = troubled;
  for (const Camera& c : in_.cameras)
    if (std::none_of(troubled.begin(), troubled.end(), [&](const Camera& t) { return t.serial() == c.serial(); }))
      ordered.append(c);
  // Marks the border inside ordered: a row index below it is a troubled camera.
  const int troubledCount = int(troubled.size());

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const ui::TextStyle eyebrow = ui::T::eyebrow().withSize(9.5);
  // The state, card and battery columns are as wide as their widest words (on one line, or on two
  // when the table is narrow), so none of them is cut; the camera's name takes what is left and is
  // the one shortened when there is too little.
  const auto widthOf = [](const ui::TextStyle& style, const QString& text) {
    return int(std::ceil(ui::textSize(style, text).width())) + 2;
  };
  // The header words set the least width of each column, with at least 70 for the battery; the
  // loop below can only widen them.
  TableLine::Widths oneLine = {widthOf(eyebrow, QStringLiteral("NOW")), widthOf(eyebrow, QStringLiteral("MEMORY CARD")),
                               std::max(70, widthOf(eyebrow, QStringLiteral("BATTERY")))};
  TableLine::Widths twoLines = oneLine;
  for (const Camera& c : ordered) {
    const std::optional<QString> phase = in_.phaseOf ? in_.phaseOf(c.serial()) : std::nullopt;
    const CameraInfo info = in_.infoOf ? in_.infoOf(c.serial()) : CameraInfo();
    const QString state = stateLook(phase, c.online()).words;
    // Measured in the same no-break form the row shows, or the two-line width would count breaks
    // that cannot happen.
    const QString card = wholeGroups(cardWords(info).value_or(QString()));
    oneLine[0] = std::max(oneLine[0], widthOf(ui::T::body(), state));
    oneLine[1] = std::max(oneLine[1], widthOf(ui::T::body(), card));
    oneLine[2] = std::max(oneLine[2], widthOf(ui::T::mono(kGrey, 11.5), batteryWords(info).value_or(QString())));
    twoLines[0] = std::max(twoLines[0], twoLineWidth(ui::T::body(), state));
    twoLines[1] = std::max(twoLines[1], twoLineWidth(ui::T::body(), card));
  }
  // The battery column has no narrower form; TableLine gives up width in the other two only.
  twoLines[2] = oneLine[2];
  auto* nameHead = new ui::TextLine(QStringLiteral("CAMERA"), eyebrow);
  auto* header = new TableLine(
      nameHead,
      {new ui::TextLine(QStringLiteral("NOW"), eyebrow), new ui::TextLine(QStringLiteral("MEMORY CARD"), eyebrow),
       new ui::TextLine(QStringLiteral("BATTERY"), eyebrow)},
      oneLine, twoLines, content);
  // Matches the 12-pixel side margins of the HoverRow around the rows' cells; if the two differed,
  // the header would stand off its columns.
  header->setContentsMargins(12, 0, 12, 0);
  column->addWidget(header);

  QPointer<HelpPage> self(this);
  // The list may call this after the function has returned, so it holds copies of the cameras and
  // widths and reaches the page through self.
  auto build = [self, ordered, troubledCount, oneLine, twoLines](int i) -> QWidget* {
    const Camera camera = ordered[i];
    const bool isTroubled = i < troubledCount;
    const std::optional<QString> phase = self && self->in_.phaseOf ? self->in_.phaseOf(camera.serial()) : std::nullopt;
    const CameraInfo info = self && self->in_.infoOf ? self->in_.infoOf(camera.serial()) : CameraInfo();
    const StateLook look = stateLook(phase, camera.online());
    auto* name = new QWidget;
    auto* nameRow = new QHBoxLayout(name);
    nameRow->setContentsMargins(0, 0, 0, 0);
    nameRow->setSpacing(8);
    nameRow->addWidget(new ui::StatusDot(look.dot, false, 7, name));
    nameRow->addWidget(new ui::TextLine(camera.name(), ui::T::body().withWeight(isTroubled ? 600 : 400), name), 1);
    // The plain words are kept for the colour test below: after wholeGroups "Needs formatting"
    // holds a no-break space and would no longer compare equal.
    const QString cardPlain = cardWords(info).value_or(QStringLiteral("—"));
    const QString card = wholeGroups(cardPlain);
    auto* cells = new TableLine(
        name,
        {new ui::TextBlock(look.words, ui::T::body(isTroubled ? kLightRed : kGrey), nullptr, false,
                           Qt::AlignLeft | Qt::AlignVCenter),
         new ui::TextBlock(card, ui::T::body(cardPlain == QLatin1String("Needs formatting") ? kAmber : kGrey), nullptr,
                           false, Qt::AlignLeft | Qt::AlignVCenter),
         new ui::TextLine(batteryWords(info).value_or(QStringLiteral("—")), ui::T::mono(kGrey, 11.5))},
        oneLine, twoLines);
    const QString serial = camera.serial();
    auto* hover = new ui::HoverRow(cells, {[self, serial] {
                                             if (self) self->pick(serial);
                                           },
                                           {},
                                           false,
                                           QMargins(12, 0, 12, 0)});
    ui::setHoverTooltip(hover, QStringLiteral("Check ") + camera.name(), std::chrono::milliseconds(600));
    return hover;
  };
  auto* list = new ui::LazyList(
      int(ordered.size()), [](int) { return kRowHeight; }, build, content);
  list->setObjectName(QStringLiteral("cameraRows"));
  column->addWidget(list, 1);
  column->addWidget(new ui::TextBlock(QStringLiteral("Memory card and battery are known for cameras this station is "
                                                     "connected to (on the wall, or always recorded)."),
                                      ui::T::caption(), content));
  return new ui::Section(QStringLiteral("Your cameras"), listSubtitle(troubledCount, int(in_.cameras.size())), nullptr,
                         content, true);
}

// Reads top to bottom as finding, questions with their answers, numbered advice, and for a finding
// that is not fine the way to support. The result scrolls because the number of steps and the
// length of the texts are not fixed.
QWidget* HelpPage::_found(const Camera& camera, const CheckResult& result) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(10);
  column->addWidget(new FindingBanner(result.fine, result.finding, content));
  const ui::TextStyle eyebrow = ui::T::eyebrow().withSize(10);
  column->addSpacing(4);
  column->addWidget(new ui::TextLine(QStringLiteral("WHAT WAS FOUND"), eyebrow, content));
  for (const CheckStep& step : result.steps) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The mark follows the meaning of the verdict, whatever order the values have.
    QString glyph = QStringLiteral("remove");
    // Glyph and colour for a verdict that is neither good nor bad.
    QColor tone = kDim;
    if (step.found == Found::good) {
      glyph = QStringLiteral("check");
      tone = kGreen;
    } else if (step.found == Found::bad) {
      glyph = QStringLiteral("close");
      tone = kRed;
    }
    auto* mark = new ui::IconView(glyph, tone, 16, content);
    mark->setObjectName(QStringLiteral("mark"));
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* title = new ui::TextLine(step.title, ui::T::body().withWeight(600), content);
    // One width for all titles makes the answers start at the same place: 16 for the mark, 10, 205
    // and 10 put them 241 from the left.
    title->setFixedWidth(205);
    row->addWidget(title, 0, Qt::AlignTop);
    row->addWidget(new ui::TextBlock(step.text, ui::T::body(kGrey), content), 1);
    column->addLayout(row);
  }
  if (!result.advice.isEmpty()) {
    column->addSpacing(4);
    column->addWidget(new ui::TextLine(QStringLiteral("WHAT TO DO"), eyebrow, content));
    int n = 0;
    for (const QString& advice : result.advice) {
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      row->addWidget(new Numeral(++n, content), 0, Qt::AlignTop);
      row->addWidget(new ui::TextBlock(advice, ui::T::body(), content), 1);
      column->addLayout(row);
    }
  }
  if (!result.fine) {
    QPointer<HelpPage> self(this);
    // The button's action keeps its own copies of camera and result, so what is handed to _write
    // is what this view showed, even if result_ has been cleared by a new check.
    auto* tell = new ui::BarButton(
        {QStringLiteral("support_agent"),
         QStringLiteral("Start a conversation with the support team, with these findings already written in"),
         QStringLiteral("Tried these and still not working? Tell support"),
         false,
         {},
         [self, camera, result] {
           if (self) self->_write(camera, result);
         }},
        content);
    tell->setObjectName(QStringLiteral("tellSupport"));
    column->addSpacing(4);
    column->addWidget(tell, 0, Qt::AlignLeft);
  }
  column->addStretch(1);
  return ui::scrolling(content);
}
