// A constant list of texts kept as one block of bytes and the offset at which
// each text starts.
//
// An array of string views holds a pointer per text, and in a
// position-independent program the loader writes every one of them at each
// start (and the pages they are on become private copies). This holds two:
// the lists it serves cost nothing at start-up.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace ostrel::kivo_common {

class StringTable {
 public:
  // The texts in `bytes`, one after the other: text i runs from starts[i] to
  // starts[i + 1]; `starts` holds one offset more than there are texts.
  constexpr StringTable(std::string_view bytes, std::span<const std::uint32_t> starts)
      : bytes_(bytes), starts_(starts) {}

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    constexpr iterator() = default;
    constexpr iterator(const StringTable* table, std::size_t index) : table_(table), index_(index) {}

    constexpr std::string_view operator*() const { return (*table_)[index_]; }
    constexpr std::string_view operator[](difference_type n) const {
      return (*table_)[static_cast<std::size_t>(static_cast<difference_type>(index_) + n)];
    }
    constexpr iterator& operator++() {
      ++index_;
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    constexpr iterator& operator--() {
      --index_;
      return *this;
    }
    constexpr iterator operator--(int) {
      iterator before = *this;
      --index_;
      return before;
    }
    constexpr iterator& operator+=(difference_type n) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    constexpr iterator& operator-=(difference_type n) { return *this += -n; }
    friend constexpr iterator operator+(iterator it, difference_type n) { return it += n; }
    friend constexpr iterator operator+(difference_type n, iterator it) { return it += n; }
    friend constexpr iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend constexpr difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend constexpr bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }
    friend constexpr std::strong_ordering operator<=>(const iterator& a, const iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    const StringTable* table_ = nullptr;
    std::size_t index_ = 0;
  };

  constexpr std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  constexpr std::string_view operator[](std::size_t i) const {
    return bytes_.substr(starts_[i], starts_[i + 1] - starts_[i]);
  }
  constexpr iterator begin() const { return iterator(this, 0); }
  constexpr iterator end() const { return iterator(this, size()); }

 private:
  std::string_view bytes_;
  std::span<const std::uint32_t> starts_;
};

}  // namespace ostrel::kivo_common
