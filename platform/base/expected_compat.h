// `std::expected` for toolchains whose standard library hides it: clang 14 with libstdc++ 12
// lacks the concepts support that <expected> requires, and the libFuzzer builds use that clang.
// Only the members this code base uses are provided; with a complete <expected> this header
// adds nothing.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Wraps an error so that an expected can tell a failure from a value, even where T and E convert
// into each other.
template <class E>
class unexpected {
 public:
  // Shuts out unexpected itself, so that copying a non-const one goes to the copy constructor
  // instead of this template.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& error) : error_(std::forward<G>(error)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Needed because the constructor deduces G, not E: with this guide, std::unexpected(*fault) on a
// LengthFault gives unexpected<LengthFault>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
inline constexpr bool is_unexpected_v = false;
template <class E>
inline constexpr bool is_unexpected_v<unexpected<E>> = true;

// Holds the value at index 0 or the error at index 1; access goes by index, so T and E may be the
// same type.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires is_default_constructible_v<T>
      : storage_(in_place_index<0>) {}
  // Implicit, so that a function can return a plain value. Returning std::nullopt where T is an
  // optional lands here: a success holding nothing, not an error.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_unexpected_v<remove_cvref_t<U>> &&
             is_constructible_v<T, U>)
  constexpr expected(U&& value) : storage_(in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& failure) : storage_(in_place_index<1>, failure.error()) {}
  // Calling error() on the rvalue picks its && overload, so the error is moved out rather than
  // copied.
  template <class G>
  constexpr expected(unexpected<G>&& failure)
      : storage_(in_place_index<1>, std::move(failure).error()) {}

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & { return checked(), std::get<0>(storage_); }
  constexpr const T& value() const& { return checked(), std::get<0>(storage_); }
  constexpr T&& value() && { return checked(), std::move(std::get<0>(storage_)); }
  // Skips checked(): on a failure std::get throws bad_variant_access, whereas value() aborts.
  constexpr T& operator*() & { return std::get<0>(storage_); }
  constexpr const T& operator*() const& { return std::get<0>(storage_); }
  constexpr T&& operator*() && { return std::move(std::get<0>(storage_)); }
  constexpr T* operator->() { return &std::get<0>(storage_); }
  constexpr const T* operator->() const { return &std::get<0>(storage_); }

  constexpr E& error() & { return std::get<1>(storage_); }
  constexpr const E& error() const& { return std::get<1>(storage_); }
  constexpr E&& error() && { return std::move(std::get<1>(storage_)); }

 private:
  constexpr void checked() const {
    if (!has_value()) std::abort();
  }
  variant<T, E> storage_;
};

// With no value to store, the optional error alone tells the outcome: empty means success, so
// `return {};` in a function returning Status reports success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& failure) : error_(failure.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& failure) : error_(std::move(failure).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (!has_value()) std::abort();
  }

  // REQUIRES: !has_value(), since dereferencing an empty optional is undefined.
  constexpr E& error() & { return *error_; }
  constexpr const E& error() const& { return *error_; }
  constexpr E&& error() && { return std::move(*error_); }

 private:
  optional<E> error_;
};

}  // namespace std

#endif
