#pragma once
// Stable sort of a list by byte-string keys made for its items. The keys of
// all items are kept in one buffer, so long lists (a scan's 20,000 paths, a
// large directory) sort without an allocation per item, and the items are
// put in order in place, each moved once, without a second list.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarim {

// The keys of a list's items, added in item order (wherever they were made:
// a parallel walk makes them on its workers).
class SortKeys {
 public:
  void reserve(std::size_t items) { spans_.reserve(items); }

  void add(std::string_view key) {
    spans_.push_back(Span{bytes_.size(), key.size()});
    bytes_ += key;
  }

  // `append_key(std::string& out)` appends the next item's key to `out`.
  template <class AppendKey>
  void add_with(AppendKey&& append_key) {
    const std::size_t offset = bytes_.size();
    append_key(bytes_);
    spans_.push_back(Span{offset, bytes_.size() - offset});
  }

  // Orders `items`, one per key added, by key; items with equal keys keep
  // their order.
  template <class T>
  void sort(std::vector<T>& items) const {
    const std::size_t n = std::min(items.size(), spans_.size());
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      const std::string_view ka = key(a);
      const std::string_view kb = key(b);
      return ka != kb ? ka < kb : a < b;
    });
    // Place i takes the item at order[i]: each cycle of the permutation is
    // walked once, a place marked done by pointing at itself.
    for (std::size_t i = 0; i < n; ++i) {
      if (order[i] == i) continue;
      T held = std::move(items[i]);
      std::size_t place = i;
      for (;;) {
        const std::size_t from = order[place];
        order[place] = place;
        if (from == i) {
          items[place] = std::move(held);
          break;
        }
        items[place] = std::move(items[from]);
        place = from;
      }
    }
  }

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };

  std::string_view key(std::size_t i) const {
    return std::string_view(bytes_).substr(spans_[i].offset, spans_[i].length);
  }

  std::string bytes_;
  std::vector<Span> spans_;
};

// `append_key(std::string& out, const T& item)` appends the item's key to
// `out`. Items with equal keys keep their order.
template <class T, class AppendKey>
void stable_sort_by_appended_key(std::vector<T>& items, AppendKey&& append_key) {
  SortKeys keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.add_with([&](std::string& out) { append_key(out, item); });
  keys.sort(items);
}

}  // namespace zarim
