// An assertion for coroutine test bodies: gtest's ASSERT_* return from the function, which a
// coroutine cannot do. On failure it records the condition and ends the coroutine.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(condition)                \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }
