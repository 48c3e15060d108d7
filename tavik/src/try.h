// Propagation of a failed Result<void>, which KIVO_TRY cannot take.
#pragma once

#define TAVIK_CHECK(expr)                                               \
  do {                                                                  \
    auto _tavik_r = (expr);                                             \
    if (!_tavik_r) return std::unexpected(std::move(_tavik_r.error())); \
  } while (0)
