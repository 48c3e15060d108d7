#pragma once

// The root authorities embedded at build time (tavik/cmake/builtin_roots_gen.cc).

#include <cstddef>
#include <cstdint>

namespace tavik {

struct BuiltinRoot {
  std::uint32_t subject_hash;  // X509_NAME_hash_ex of the subject
  std::uint32_t offset;        // into kBuiltinRootsDer
  std::uint32_t size;
};

extern const std::size_t kBuiltinRootsCount;
// Sorted by subject_hash.
extern const BuiltinRoot kBuiltinRoots[];
extern const unsigned char kBuiltinRootsDer[];

}  // namespace tavik
