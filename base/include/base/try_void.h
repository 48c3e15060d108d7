// Error propagation for results that hold nothing.
#pragma once

#include "base/result.h"

// Returns the error of a `Result<void>` expression, if any.
#define KIVO_TRY_VOID(expr)                                           \
  do {                                                                \
    auto _kivo_v = (expr);                                            \
    if (!_kivo_v) return std::unexpected(std::move(_kivo_v.error())); \
  } while (0)

// The same inside a coroutine.
#define KIVO_CO_TRY_VOID(expr)                                           \
  do {                                                                   \
    auto _kivo_v = (expr);                                               \
    if (!_kivo_v) co_return std::unexpected(std::move(_kivo_v.error())); \
  } while (0)
