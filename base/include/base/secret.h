// Buffers for secrets: passwords, keys, tokens, decrypted contents.
//
// Their memory is zeroed (OPENSSL_cleanse) whenever it is released, also when
// the buffer grows. They are moved, not copied: a copy is an explicit
// `clone()`, so every duplicate of a secret is visible in the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Zeroes `size` bytes at `p` in a way the compiler cannot elide.
void secure_zero(void* p, std::size_t size);

namespace detail {
// Defined (true) by the replacement of the global allocation functions,
// which zeroes every block it releases; a program built without it leaves
// this undefined, its address null, and the zeroing containers wipe their
// blocks themselves.
[[gnu::weak]] extern const bool freed_blocks_zeroed;

inline bool release_zeroes() noexcept { return &freed_blocks_zeroed != nullptr && freed_blocks_zeroed; }
}  // namespace detail

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // Wiped once: by the release itself where it zeroes every freed block.
    if (!detail::release_zeroes()) secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Whether the text of `s` lives in the string object itself (a short text),
// where no allocator sees it, rather than in an allocated block.
inline bool is_inline(const ZeroingString& s) noexcept {
  const auto* self = reinterpret_cast<const char*>(&s);
  return s.data() >= self && s.data() < self + sizeof s;
}

// Leaves `s` empty with its text wiped: an allocated block is released
// (which wipes it), an inline text is wiped in place.
inline void wipe_and_release(ZeroingString& s) noexcept {
  if (is_inline(s)) {
    secure_zero(s.data(), s.capacity());
    s.clear();
  } else {
    ZeroingString().swap(s);
  }
}

namespace detail {

// A zeroing allocator whose elements made without a value are left as they
// are (default-initialised): the buffers that are written whole before they
// are read skip the zero fill. Every other construction is the usual one.
template <class T>
struct DefaultInitZeroingAllocator : ZeroingAllocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitZeroingAllocator<U>;
  };
  DefaultInitZeroingAllocator() noexcept = default;
  template <class U>
  DefaultInitZeroingAllocator(const DefaultInitZeroingAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace detail

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  // `size` bytes whose content is left unset: for a buffer the caller fills
  // whole before reading it. It is wiped on release like any other.
  static SecretBytes uninitialized(std::size_t size) {
    SecretBytes b;
    b.bytes_.resize(size);
    return b;
  }
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  static SecretBytes from_string(std::string_view s) {
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() = default;

  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  bool empty() const { return bytes_.empty(); }
  void resize(std::size_t n) { bytes_.resize(n, 0); }
  // Grows without zeroing the new bytes, for a caller that writes them
  // before it reads them; shrinking is `resize`'s.
  void resize_uninitialized(std::size_t n) { bytes_.resize(n); }
  // Zeroes the allocated bytes past the end, where a longer content held
  // before a shrink may still lie; the size and the allocation stay.
  void zero_spare_capacity() {
    const std::size_t n = bytes_.size();
    bytes_.resize(bytes_.capacity());  // leaves the spare bytes as they are
    secure_zero(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }
  void clear() { bytes_.clear(); }
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  std::span<const std::uint8_t> span() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> mutable_span() { return {bytes_.data(), bytes_.size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

  // Constant-time comparison.
  bool operator==(const SecretBytes& other) const;

 private:
  std::vector<std::uint8_t, detail::DefaultInitZeroingAllocator<std::uint8_t>> bytes_;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s) {}
  // Takes the text of `s` and zeroes the source.
  static SecretString take(std::string&& s);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  // Takes the buffer of `s` as it is (no copy); `s` is left empty, and a
  // short text that lived inside it is wiped there.
  static SecretString adopt(ZeroingString&& s);
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const { return {s_.data(), s_.size()}; }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void append(std::string_view more) { s_.append(more); }
  void push_back(char c) { s_.push_back(c); }
  void clear();
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
  }

  bool operator==(const SecretString& other) const;
  bool operator==(std::string_view other) const;

 private:
  void wipe_inline();
  ZeroingString s_;
};

}  // namespace base
