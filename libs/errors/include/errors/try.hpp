// Propagation of `std::expected` errors.
//
//   auto file = TRY(sys::open(path, O_RDONLY));            // same or convertible error
//   auto file = TRY_MAP(sys::open(path, O_RDONLY),
//                       [&](auto e) { return open_file_error(path, std::move(e)); });
//
// Both are GNU statement expressions: they yield the value, or return the (wrapped)
// error from the enclosing function.
#pragma once

#include <expected>
#include <utility>

#define ERRORS_CAT_(a, b) a##b
#define ERRORS_CAT(a, b) ERRORS_CAT_(a, b)

#define ERRORS_TRY_(tmp, ...)                                  \
    ({                                                         \
        auto&& tmp = (__VA_ARGS__);                            \
        if (!tmp.has_value()) {                                \
            return std::unexpected(std::move(tmp).error());    \
        }                                                      \
        std::move(tmp).value();                                \
    })

#define ERRORS_TRY_MAP_(tmp, expr, ...)                                  \
    ({                                                                   \
        auto&& tmp = (expr);                                             \
        if (!tmp.has_value()) {                                          \
            return std::unexpected((__VA_ARGS__)(std::move(tmp).error())); \
        }                                                                \
        std::move(tmp).value();                                          \
    })

#define TRY(...) ERRORS_TRY_(ERRORS_CAT(try_result_, __COUNTER__), __VA_ARGS__)
#define TRY_MAP(expr, ...) ERRORS_TRY_MAP_(ERRORS_CAT(try_result_, __COUNTER__), expr, __VA_ARGS__)
