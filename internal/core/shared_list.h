// An immutable list whose storage is shared by every copy.
//
// Snapshots hold their nested lists in this form so that copying a snapshot
// costs a reference-count increment per list instead of a deep copy. Nothing
// reachable through a SharedList can be changed: a writer that wants another
// list builds one (the copy-on-write helpers below do that for one entry) and
// assigns it in place of the old list. Copies taken earlier keep the old
// storage and never see the change.
//
// Thread-safety: a SharedList object is a plain value (guard it like any
// other field); the storage behind it is read-only and may be read from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace pylar::core {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  // The empty list. It allocates nothing.
  SharedList() = default;
  // Takes the entries over; an empty vector gives the empty list.
  explicit SharedList(std::vector<T> items)
      : items_(items.empty() ? nullptr
                             : std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items)
      : items_(items.size() == 0 ? nullptr : std::make_shared<const std::vector<T>>(items)) {}

  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return Items().begin(); }
  const_iterator end() const { return Items().end(); }
  // REQUIRES: i < size().
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  // The entry at i, or nullptr when i is out of range.
  const T* At(std::size_t i) const { return i < size() ? &(*items_)[i] : nullptr; }
  const std::vector<T>& Items() const { return items_ ? *items_ : Empty(); }
  // A private, changeable copy of the entries.
  std::vector<T> ToVector() const { return Items(); }

  // A new list in which entry i is a copy of the old one changed by fn
  // (called with T&); the other entries are copied over unchanged. This
  // list stays as it is. When i is out of range the result is this list
  // and fn is not called.
  template <class F>
  SharedList Modified(std::size_t i, F&& fn) const {
    if (i >= size()) return *this;
    std::vector<T> next = Items();
    std::forward<F>(fn)(next[i]);
    return SharedList(std::move(next));
  }
  // A new list with entry i replaced by value (same rule for i).
  SharedList With(std::size_t i, T value) const {
    return Modified(i, [&value](T& entry) { entry = std::move(value); });
  }
  // A new list with value after the current entries.
  SharedList Appended(T value) const {
    std::vector<T> next;
    next.reserve(size() + 1);
    next.insert(next.end(), begin(), end());
    next.push_back(std::move(value));
    return SharedList(std::move(next));
  }

  // True when both lists use the same storage (two empty lists count as
  // sharing). Meant for tests and for skipping work on an unchanged list.
  bool SharesStorageWith(const SharedList& other) const { return items_ == other.items_; }

  // Entry by entry; instantiated only for entry types that compare.
  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.SharesStorageWith(b) || a.Items() == b.Items();
  }

 private:
  static const std::vector<T>& Empty() {
    static const std::vector<T> empty;
    return empty;
  }

  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace pylar::core
