// Lists kept in order of first appearance, each key once. The keys taken so far sit in a hash set
// beside the list, so a list of n entries costs O(n) to build rather than a scan of the list per entry.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/trim.hpp"

namespace node_lib {

struct StringKey {
  std::string_view operator()(const std::string& s) const { return s; }
};

// Items of type `T` keyed by the string `Key` gives for each; a key is compared byte for byte.
template <class T, class Key = StringKey>
class FirstOccurrences {
 public:
  FirstOccurrences() = default;
  // A copy's keys would view into the original's items; a move keeps the items where they are.
  FirstOccurrences(const FirstOccurrences&) = delete;
  FirstOccurrences& operator=(const FirstOccurrences&) = delete;
  FirstOccurrences(FirstOccurrences&&) noexcept = default;
  FirstOccurrences& operator=(FirstOccurrences&&) noexcept = default;

  // Takes `item` unless its key is blank (white space only) or taken already; true when taken.
  bool add(T item)
    requires(!std::same_as<T, std::string>)
  {
    if (!fresh(Key{}(item))) return false;
    remember(std::move(item));
    return true;
  }
  // The same for a string list; no string is built for a value that is skipped.
  bool add(std::string_view value)
    requires std::same_as<T, std::string>
  {
    if (!fresh(value)) return false;
    remember(std::string(value));
    return true;
  }
  // Appends `item` as it is, blank or repeated, and takes its key.
  void keep(T item) {
    if (seen_.contains(Key{}(item))) {
      items_.push_back(std::move(item));
      return;
    }
    remember(std::move(item));
  }
  bool contains(std::string_view key) const { return seen_.contains(key); }

  // The items in order; nothing is left behind.
  std::vector<T> take() {
    std::vector<T> out;
    out.reserve(items_.size());
    for (T& item : items_) out.push_back(std::move(item));
    seen_.clear();
    items_.clear();
    return out;
  }

 private:
  bool fresh(std::string_view key) const { return !text::trim_unicode(key).empty() && !seen_.contains(key); }
  void remember(T item) {
    items_.push_back(std::move(item));
    seen_.insert(Key{}(items_.back()));
  }

  std::deque<T> items_;  // a deque never moves what it holds: the keys in `seen_` view into it
  std::unordered_set<std::string_view> seen_;
};

using UniqueStrings = FirstOccurrences<std::string>;

}  // namespace node_lib
