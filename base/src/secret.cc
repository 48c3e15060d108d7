#include "base/secret.h"

#include <openssl/crypto.h>

#include <cstring>

namespace base {

void secure_zero(void* p, std::size_t size) {
  // glibc's explicit_bzero is its optimised memset behind a compiler
  // barrier: as sure to happen as OPENSSL_cleanse, many times faster on the
  // large buffers that every release of memory wipes.
  if (p != nullptr && size != 0) explicit_bzero(p, size);
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return size() == other.size() && CRYPTO_memcmp(data(), other.data(), size()) == 0;
}

SecretString SecretString::take(std::string&& s) {
  SecretString out(s);
  secure_zero(s.data(), s.capacity());
  s.clear();
  return out;
}

SecretString SecretString::adopt(ZeroingString&& s) {
  SecretString out;
  out.s_ = std::move(s);
  // A short text was copied out of the inline buffer of `s`.
  wipe_and_release(s);
  return out;
}

// The inline (short-string) buffer lives inside the object, so the allocator
// never sees it: wipe it by hand whenever the text leaves this object.
void SecretString::wipe_inline() { secure_zero(s_.data(), s_.capacity()); }

// A long text changes hands with its buffer; a short one is copied out of the
// inline buffer, which clear() then wipes.
SecretString::SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) { other.clear(); }

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    // The buffer this held may come back in `other`, which clear() wipes.
    s_ = std::move(other.s_);
    other.clear();
  }
  return *this;
}

// An allocated buffer is wiped by its release; only the inline one is wiped here.
SecretString::~SecretString() {
  if (is_inline(s_)) wipe_inline();
}

void SecretString::clear() {
  wipe_inline();
  s_.clear();
}

bool SecretString::operator==(const SecretString& other) const { return *this == other.view(); }

bool SecretString::operator==(std::string_view other) const {
  return size() == other.size() && CRYPTO_memcmp(s_.data(), other.data(), size()) == 0;
}

}  // namespace base
