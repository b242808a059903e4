// Propagation of std::expected errors in one line.
//
//   MELVRA_TRY(window, target_window(app, invoke, command));
//   return window->title();
//
// evaluates the expression once; on an error it returns that error from the
// enclosing function (whose result must be a std::expected with the same
// error type), else it declares `var` holding the value. MELVRA_CO_TRY does
// the same with co_return, in a coroutine. For a std::expected<void, E> use
// MELVRA_TRY_VOID / MELVRA_CO_TRY_VOID, which declare nothing.
#pragma once

#include <expected>
#include <utility>

#define MELVRA_TRY_CONCAT_INNER(a, b) a##b
#define MELVRA_TRY_CONCAT(a, b) MELVRA_TRY_CONCAT_INNER(a, b)
#define MELVRA_TRY_TEMP MELVRA_TRY_CONCAT(melvra_try_, __LINE__)

#define MELVRA_TRY_WITH(keyword, var, expr)                                          \
  auto MELVRA_TRY_TEMP = (expr);                                                     \
  if (!MELVRA_TRY_TEMP) keyword std::unexpected(std::move(MELVRA_TRY_TEMP.error())); \
  auto var = std::move(*MELVRA_TRY_TEMP)

#define MELVRA_TRY(var, expr) MELVRA_TRY_WITH(return, var, expr)
#define MELVRA_CO_TRY(var, expr) MELVRA_TRY_WITH(co_return, var, expr)

#define MELVRA_TRY_VOID(expr)                                   \
  if (auto MELVRA_TRY_TEMP = (expr); !MELVRA_TRY_TEMP) {        \
    return std::unexpected(std::move(MELVRA_TRY_TEMP.error())); \
  }                                                             \
  static_assert(true, "a semicolon follows")
#define MELVRA_CO_TRY_VOID(expr)                                   \
  if (auto MELVRA_TRY_TEMP = (expr); !MELVRA_TRY_TEMP) {           \
    co_return std::unexpected(std::move(MELVRA_TRY_TEMP.error())); \
  }                                                                \
  static_assert(true, "a semicolon follows")
