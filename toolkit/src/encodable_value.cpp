/*
 * Orders, compares and prints the variant values used for messages. Each operation visits the
 * variant and picks its rule at compile time from the alternative held; lists and maps recurse
 * into their elements. The less-than operator is the base of the ordering, and the three-way
 * operator asks it in both directions. Equality is written separately and uses plain
 * floating-point comparison, so a NaN is equivalent to itself in the ordering but not equal to
 * itself.
 */
#include "toolkit/encodable_value.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace toolkit {
namespace {

// Lexicographic order of two ranges using `less` for the elements.
template <typename Range, typename Less>
bool rangeLess(const Range& a, const Range& b, Less less) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (less(*ia, *ib)) return true;
    if (less(*ib, *ia)) return false;
  }
  // Reached when one range is a prefix of the other: {1,2} sorts before {1,2,3}, and equal ranges
  // answer false both ways.
  return ia == a.end() && ib != b.end();
}

// Doubles are ordered totally (NaN after everything) so a value can always key a map.
bool doubleLess(double a, double b) {
  // Testing a first makes NaN against NaN false in both directions, as a strict weak ordering
  // needs; 1.0 against NaN reaches the next test and is true.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

void appendEscaped(std::ostringstream& out, const std::string& text) {
  out << '"';
  // Read as unsigned, the bytes of multi-byte UTF-8 characters are 0x80 or more and are copied
  // unchanged. As negative signed chars they would pass the control-character test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out << buf;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

template <typename T>
void appendNumbers(std::ostringstream& out, const std::vector<T>& values) {
  out << '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out << ',';
    // A stream would print a uint8_t as a character, so 65 would come out as A.
    if constexpr (std::is_same_v<T, uint8_t>) {
      out << static_cast<int>(values[i]);
    } else {
      out << values[i];
    }
  }
  out << ']';
}

void appendValue(std::ostringstream& out, const EncodableValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          out << v;
        } else if constexpr (std::is_same_v<T, double>) {
          // The stream's default precision gives six significant digits, and 1.0 prints as 1, so
          // the text does not tell a double from an integer.
          out << v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendEscaped(out, v);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out << '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out << ',';
            appendValue(out, v[i]);
          }
          out << ']';
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          out << '{';
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out << ',';
            first = false;
            appendValue(out, key);
            out << ':';
            appendValue(out, item);
          }
          out << '}';
        } else {
          appendNumbers(out, v);
        }
      },
      static_cast<const EncodableVariant&>(value));
}

}  // namespace

// Widens either integer type. Other alternatives, a bool or the double 3.0 included, give the
// fallback.
int64_t EncodableValue::toInt64(int64_t fallback) const {
  if (const auto* v = std::get_if<int32_t>(this)) return *v;
  if (const auto* v = std::get_if<int64_t>(this)) return *v;
  return fallback;
}

std::string EncodableValue::toDebugString() const {
  std::ostringstream out;
  appendValue(out, *this);
  return out.str();
}

std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

bool operator<(const EncodableValue& a, const EncodableValue& b) {
  // Different alternatives are ordered by their index alone, so an int32 5 and an int64 5 are
  // distinct keys.
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&b](const auto& va) -> bool {
        using T = std::decay_t<decltype(va)>;
        // The indexes are equal here, so get_if finds the alternative and the pointer is not null.
        const T& vb = *std::get_if<T>(&b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, double>) {
          return doubleLess(va, vb);
        } else if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<float>>) {
          // Floats widen to double without loss, so one NaN-aware comparison serves both vector
          // types.
          return rangeLess(va, vb, [](double x, double y) { return doubleLess(x, y); });
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          return rangeLess(va, vb, [](const EncodableValue& x, const EncodableValue& y) { return x < y; });
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          // Entries compare by key first and by value only for equivalent keys: {1:"b"} sorts
          // before {2:"a"}.
          return rangeLess(va, vb, [](const auto& x, const auto& y) {
            if (x.first < y.first) return true;
            if (y.first < x.first) return false;
            return x.second < y.second;
          });
        } else {
          return va < vb;
        }
      },
      static_cast<const EncodableVariant&>(a));
}

bool operator==(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& va) -> bool {
        using T = std::decay_t<decltype(va)>;
        const T& vb = *std::get_if<T>(&b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          if (va.size() != vb.size()) return false;
          for (size_t i = 0; i < va.size(); ++i) {
            if (!(va[i] == vb[i])) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          if (va.size() != vb.size()) return false;
          // The sizes match, so ib runs out together with ia and needs no test of its own.
          for (auto ia = va.begin(), ib = vb.begin(); ia != va.end(); ++ia, ++ib) {
            if (!(ia->first == ib->first) || !(ia->second == ib->second)) return false;
          }
          return true;
        } else {
          return va == vb;
        }
      },
      static_cast<const EncodableVariant&>(a));
}

}  // namespace toolkit
