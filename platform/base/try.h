// Early-return propagation of `Result` failures, for code that reads many fallible items in a row.
//
//   VOREL_TRY(auto name, read_string(data, pos));   // declares `name` holding the value
//   VOREL_TRY_STATUS(check_header(data));           // for Result<void>
#pragma once

#include <utility>

#include "platform/base/error.h"

#define VOREL_TRY_CONCAT_INNER(a, b) a##b
#define VOREL_TRY_CONCAT(a, b) VOREL_TRY_CONCAT_INNER(a, b)

#define VOREL_TRY(declaration, expression)                                                  \
  auto VOREL_TRY_CONCAT(vorel_try_, __LINE__) = (expression);                               \
  if (!VOREL_TRY_CONCAT(vorel_try_, __LINE__)) {                                            \
    return ::vorel::fail(std::move(VOREL_TRY_CONCAT(vorel_try_, __LINE__)).error());        \
  }                                                                                         \
  declaration = std::move(*VOREL_TRY_CONCAT(vorel_try_, __LINE__))

#define VOREL_TRY_STATUS(expression)                                                        \
  do {                                                                                      \
    auto vorel_try_status = (expression);                                                   \
    if (!vorel_try_status) return ::vorel::fail(std::move(vorel_try_status).error());       \
  } while (false)
