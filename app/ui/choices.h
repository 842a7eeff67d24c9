/*
 * Splits each control into a plain base class, which draws and handles events, and a thin template
 * that turns a value into a position in its list and back. The split also keeps Q_OBJECT out of
 * the templates, where moc does not support it. V needs to be copyable and comparable with ==. A
 * value that is not in the list becomes index -1, which shows as no selection.
 */
#pragma once
// Segmented choice (`Choices`) and drop-down choice (`PickButton`) over any value type. The
// widgets work on indexes; the templates map values to them.
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QScrollArea;

namespace ui {

class HoverRow;

class ChoicesBase : public QWidget {
  Q_OBJECT
 public:
  struct Item {
    QString icon;
    QString label;
  };
  ChoicesBase(std::vector<Item> items, int selected, std::function<void(int)> onChanged, QWidget* parent);
  int selectedIndex() const { return selected_; }
  void setSelectedIndex(int index);
  // Throws std::out_of_range for an index without a row.
  HoverRow* row(int index) const { return rows_.at(size_t(index)); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void tapped(int index);
  std::vector<HoverRow*> rows_;
  int selected_;
  std::function<void(int)> onChanged_;
};

template <class V>
class Choices : public ChoicesBase {
 public:
  struct Option {
    QString icon;
    QString label;
    V value;
  };
  // The base is built before `options_` exists, so the helpers it needs are static and the
  // callback carries its own copy of the options.
  Choices(const V& current, std::vector<Option> options, std::function<void(const V&)> onChanged,
          QWidget* parent = nullptr)
      : ChoicesBase(
            items(options), indexOf(options, current),
            [options, onChanged](int i) {
              if (onChanged) onChanged(options[size_t(i)].value);
            },
            parent),
        options_(options) {}
  // Only moves the highlight; `onChanged` is not called.
  void setValue(const V& value) { setSelectedIndex(indexOf(options_, value)); }

 private:
  static std::vector<Item> items(const std::vector<Option>& options) {
    std::vector<Item> out;
    for (const auto& o : options) out.push_back({o.icon, o.label});
    return out;
  }
  // With equal values in the list, the first one wins.
  static int indexOf(const std::vector<Option>& options, const V& value) {
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i].value == value) return int(i);
    return -1;
  }
  std::vector<Option> options_;
};

class PickButtonBase : public QWidget {
  Q_OBJECT
 public:
  struct Entry {
    QString detail;
    QString label;
  };
  PickButtonBase(QString prefix, std::vector<Entry> entries, int current, std::function<void(int)> onChanged,
                 QString icon, int menuWidth, QWidget* parent);
  ~PickButtonBase() override;
  int currentIndex() const { return current_; }
  void setCurrentIndex(int index);
  QString currentLabel() const;
  bool menuOpen() const;
  void openMenu();
  void closeMenu();
  // The open menu's rows (tests).
  std::vector<HoverRow*> menuRows() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  // Empty on purpose of effect: QWidget's own handler would ignore the press and pass it to the
  // parent, and the release would then not arrive here.
  void mousePressEvent(QMouseEvent*) override {}

 private:
  void chosen(int index);
  QString prefix_;
  std::vector<Entry> entries_;
  int current_;
  std::function<void(int)> onChanged_;
  QString icon_;
  int menuWidth_;
  // Set exactly while the menu is open.
  QWidget* overlay_ = nullptr;
  // Not owned; the rows belong to the open overlay, and the list is empty while the menu is
  // closed.
  std::vector<HoverRow*> menuRows_;
};

template <class V>
class PickButton : public PickButtonBase {
 public:
  // Hides the base's Entry of the same name, which has no value; items() converts between the two.
  struct Entry {
    QString detail;
    QString label;
    V value;
  };
  // `prefix` and `icon` are moved, but `entries` is copied, because the base's arguments, the
  // callback and the member all read it.
  PickButton(QString prefix, const V& current, std::vector<Entry> entries, std::function<void(const V&)> onChanged,
             QString icon, int menuWidth, QWidget* parent = nullptr)
      : PickButtonBase(
            std::move(prefix), items(entries), indexOf(entries, current),
            [entries, onChanged](int i) {
              if (onChanged) onChanged(entries[size_t(i)].value);
            },
            std::move(icon), menuWidth, parent),
        entries_(entries) {}
  // Changes the label on the button, and with it the width, without calling `onChanged`.
  void setValue(const V& value) { setCurrentIndex(indexOf(entries_, value)); }

 private:
  static std::vector<PickButtonBase::Entry> items(const std::vector<Entry>& entries) {
    std::vector<PickButtonBase::Entry> out;
    for (const auto& e : entries) out.push_back({e.detail, e.label});
    return out;
  }
  static int indexOf(const std::vector<Entry>& entries, const V& value) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].value == value) return int(i);
    return -1;
  }
  std::vector<Entry> entries_;
};

}  // namespace ui
