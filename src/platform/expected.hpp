// Expected<T, E>: the result type of every fallible call in the project.
//
// A small class with the members of std::expected (value, error, has_value, operator bool,
// operator*, operator->, value_or, error_or, and_then, transform, or_else, transform_error) and
// the tags unexpect / std::in_place; it is this class on every compiler, never std::expected
// (which no compiler marks), so that the compiler itself refuses a dropped result: the class is
// [[nodiscard]] (a call whose result a statement drops: -Werror=unused-result) and
// gnu::warn_unused (a result kept in a variable nothing names again: -Werror=unused-variable).
// No compiler sees a result dropped through `co_await`, nor one cast to void:
// scripts/check_discards.py, run by `make test`, reads the units that hold either. Where dropping
// one is meant, say why with `discard(result, "why")`, the one way both accept.
// Header-only; as thread-safe as a plain value.
//
// Usage:
//   Expected<int, MyError> parse(std::string_view s);
//   if (!r) return Unexpected(r.error());      // CTAD: Unexpected<MyError>
//   return Expected<void, MyError>{};           // success of a void call
#pragma once

#include <cstddef>
#include <version>

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace kivo::platform {

// Carries an error on its way into an Expected; because its constructors are explicit, a bare E
// never becomes an error by accident: the caller writes Unexpected(e).
template <class E>
class Unexpected {
 public:
  // The constraint leaves copying and moving an Unexpected to the implicit copy and move
  // constructors instead of this forwarding one, which would otherwise match a non-const
  // Unexpected& argument better.
  template <class Err = E,
            class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Err>, Unexpected> &&
                                     std::is_constructible_v<E, Err>>>
  constexpr explicit Unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit Unexpected(std::in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

  constexpr E& error() & noexcept { return error_; }
  constexpr const E& error() const& noexcept { return error_; }
  // The rvalue overloads move the error out, which is what lets Expected's constructors and
  // assignments take `std::move(u).error()` without a copy.
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  // Compares errors of possibly different types through their own operator==, e.g.
  // Unexpected<std::string> with Unexpected<const char*>.
  template <class E2>
  friend constexpr bool operator==(const Unexpected& a, const Unexpected<E2>& b) {
    return a.error() == b.error();
  }

 private:
  E error_;
};
// The by-value parameter decays, so Unexpected("bad") deduces Unexpected<const char*>, which an
// Expected then converts to its own E.
template <class E>
Unexpected(E) -> Unexpected<E>;

// A non-template base, so a handler can catch any failed value() without naming the error type.
class BadExpectedAccessBase : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to Expected without a value"; }
};
template <class E>
class BadExpectedAccess : public BadExpectedAccessBase {
 public:
  explicit BadExpectedAccess(E e) : error_(std::move(e)) {}
  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Explicit default constructor: `{}` cannot turn into this tag, so only the named unexpect selects
// the error-building constructors.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Holds T at variant index 0 or E at index 1; the state test is v_.index() == 0, and the accessors
// reach the alternative through get_if.
template <class T, class E>
class [[nodiscard, gnu::warn_unused]] Expected {
  // Reference types are refused because std::variant cannot hold them.
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>);

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;
  template <class U>
  using rebind = Expected<U, E>;

  // Success by default: the variant's first alternative is value-initialized, so Expected<int,
  // E>{} holds 0; without a default-constructible T there is no default constructor.
  constexpr Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  constexpr Expected(const Expected&) = default;
  constexpr Expected(Expected&&) = default;
  constexpr Expected& operator=(const Expected&) = default;
  constexpr Expected& operator=(Expected&&) = default;

  // Builds a success from anything T accepts; the exclusions send Expected itself, the tags and
  // Unexpected<E> to their own overloads, and the constructor is explicit when U converts to T
  // only explicitly.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>> && std::is_constructible_v<T, U>)
  constexpr explicit(!std::is_convertible_v<U, T>) Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  // From an Unexpected of another error type G: Unexpected("bad") converts into Expected<int,
  // std::string> since const char* converts to std::string; explicit only when G does not
  // implicitly convert to E.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& u)
      : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

  // The tags choose the alternative outright, which matters when T and E could both take the
  // arguments, as in Expected<int, int>.
  template <class... Args>
  constexpr explicit Expected(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit Expected(unexpect_t, Args&&... args) : v_(std::in_place_index<1>, std::forward<Args>(args)...) {}

  // Replaces whatever is held with a value: emplace destroys the current alternative, value or
  // error, before constructing the new one.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> && std::is_constructible_v<T, U> &&
             std::is_assignable_v<T&, U>)
  constexpr Expected& operator=(U&& v) {
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr Expected& operator=(const Unexpected<G>& u) {
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr Expected& operator=(Unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u).error());
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // check() throws BadExpectedAccess<E> carrying a copy of the error before the dereference, so
  // get_if is never null here.
  constexpr T& value() & {
    check();
    return *std::get_if<0>(&v_);
  }
  constexpr const T& value() const& {
    check();
    return *std::get_if<0>(&v_);
  }
  constexpr T&& value() && {
    check();
    return std::move(*std::get_if<0>(&v_));
  }
  constexpr const T&& value() const&& {
    check();
    return std::move(*std::get_if<0>(&v_));
  }

  // Unchecked, like operator*: the precondition is !has_value(), since get_if yields null for a
  // success.
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
  constexpr const E&& error() const&& noexcept { return std::move(*std::get_if<1>(&v_)); }

  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  // Returns a copy (or, on an rvalue, the moved value) when successful, else dflt cast to T; e.g.
  // an error Expected<long, E>'s value_or(7) gives 7L.
  template <class U>
  constexpr T value_or(U&& dflt) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(dflt));
  }
  template <class U>
  constexpr T value_or(U&& dflt) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(dflt));
  }
  // The mirror image: the held error by copy, or dflt converted to E on success.
  template <class G = E>
  constexpr E error_or(G&& dflt) const& {
    return has_value() ? static_cast<E>(std::forward<G>(dflt)) : error();
  }

  // Monadic operations, as std::expected has them.
  template <class F>
  constexpr auto and_then(F&& f) & { return and_then_impl(*this, std::forward<F>(f)); }
  // and_then calls f with the value, and f must itself return an Expected that can be built from
  // unexpect and E; an error skips f and is passed into that result type.
  template <class F>
  constexpr auto and_then(F&& f) const& { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) && { return and_then_impl(std::move(*this), std::forward<F>(f)); }
  // transform wraps f's plain result: a value-returning f gives Expected<U, E>, a void f gives
  // Expected<void, E>, and an error skips f.
  template <class F>
  constexpr auto transform(F&& f) & { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) const& { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) && { return transform_impl(std::move(*this), std::forward<F>(f)); }
  // or_else calls f only on an error; a success is rebuilt in f's result type with in_place, so
  // that type's value must be constructible from T.
  template <class F>
  constexpr auto or_else(F&& f) const& -> std::remove_cvref_t<std::invoke_result_t<F, const E&>> {
    if (has_value()) return std::remove_cvref_t<std::invoke_result_t<F, const E&>>(std::in_place, **this);
    return std::forward<F>(f)(error());
  }
  template <class F>
  constexpr auto or_else(F&& f) && -> std::remove_cvref_t<std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::remove_cvref_t<std::invoke_result_t<F, E&&>>(std::in_place, std::move(**this));
    return std::forward<F>(f)(std::move(error()));
  }
  // transform_error maps the error through f to type G and carries a value across unchanged.
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) return Expected<T, G>(std::in_place, **this);
    return Expected<T, G>(unexpect, std::forward<F>(f)(error()));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) return Expected<T, G>(std::in_place, std::move(**this));
    return Expected<T, G>(unexpect, std::forward<F>(f)(std::move(error())));
  }

  // Equal when both hold values that compare equal or both hold errors that compare equal; a value
  // never equals an error.
  template <class T2, class E2>
  friend constexpr bool operator==(const Expected& a, const Expected<T2, E2>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  // Compares against a bare value: false for any error. The constraint keeps Expected-to-Expected
  // comparisons on the overload above.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected>)
  friend constexpr bool operator==(const Expected& a, const U& v) {
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const Expected& a, const Unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  // Self is forwarded, so the && overloads move the value into f and the error into R rather than
  // copying them.
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if (self.has_value()) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    return R(unexpect, std::forward<Self>(self).error());
  }
  // if constexpr picks the void branch at compile time, since a void result of f cannot be passed
  // to a constructor and the call must stand alone.
  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U = std::remove_cv_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if constexpr (std::is_void_v<U>) {
      if (!self.has_value()) return Expected<void, E>(unexpect, std::forward<Self>(self).error());
      std::invoke(std::forward<F>(f), *std::forward<Self>(self));
      return Expected<void, E>();
    } else {
      if (!self.has_value()) return Expected<U, E>(unexpect, std::forward<Self>(self).error());
      return Expected<U, E>(std::in_place, std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
    }
  }
  // Copies the error into the exception, leaving this Expected unchanged.
  constexpr void check() const {
    if (!has_value()) throw BadExpectedAccess<E>(*std::get_if<1>(&v_));
  }
  std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing.
template <class E>
class [[nodiscard, gnu::warn_unused]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  // Success is an empty err_, so default construction yields success.
  constexpr Expected() noexcept = default;
  constexpr explicit Expected(std::in_place_t) noexcept {}
  template <class G>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& u) : err_(u.error()) {}
  template <class G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& u) : err_(std::move(u).error()) {}
  template <class... Args>
  constexpr explicit Expected(unexpect_t, Args&&... args) : err_(std::in_place, std::forward<Args>(args)...) {}

  template <class G>
  constexpr Expected& operator=(const Unexpected<G>& u) {
    err_.emplace(u.error());
    return *this;
  }
  template <class G>
  constexpr Expected& operator=(Unexpected<G>&& u) {
    err_.emplace(std::move(u).error());
    return *this;
  }
  constexpr void emplace() noexcept { err_.reset(); }

  constexpr bool has_value() const noexcept { return !err_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Does nothing, so generic code that writes *r for any Expected also compiles for void.
  constexpr void operator*() const noexcept {}
  // Throws BadExpectedAccess<E> holding a copy of the error; on success it returns nothing.
  constexpr void value() const& {
    if (err_) throw BadExpectedAccess<E>(*err_);
  }
  constexpr void value() && {
    if (err_) throw BadExpectedAccess<E>(std::move(*err_));
  }
  constexpr E& error() & noexcept { return *err_; }
  constexpr const E& error() const& noexcept { return *err_; }
  constexpr E&& error() && noexcept { return std::move(*err_); }

  // f takes no argument here; its result type R must be constructible from unexpect and E.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (has_value()) return std::invoke(std::forward<F>(f));
    return R(unexpect, error());
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cv_t<std::invoke_result_t<F>>;
    if constexpr (std::is_void_v<U>) {
      if (!has_value()) return Expected<void, E>(unexpect, error());
      std::invoke(std::forward<F>(f));
      return Expected<void, E>();
    } else {
      if (!has_value()) return Expected<U, E>(unexpect, error());
      return Expected<U, E>(std::in_place, std::invoke(std::forward<F>(f)));
    }
  }
  // On success returns `{}`, a value-initialized result, which is a success for any Expected
  // result type that has a default constructor.
  template <class F>
  constexpr auto or_else(F&& f) const& -> std::remove_cvref_t<std::invoke_result_t<F, const E&>> {
    if (has_value()) return {};
    return std::forward<F>(f)(error());
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) return Expected<void, G>();
    return Expected<void, G>(unexpect, std::forward<F>(f)(error()));
  }

  // Two successes are always equal; two errors compare their errors.
  template <class E2>
  friend constexpr bool operator==(const Expected& a, const Expected<void, E2>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() || a.error() == b.error();
  }
  template <class G>
  friend constexpr bool operator==(const Expected& a, const Unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  std::optional<E> err_;
};

}  // namespace kivo::platform

namespace kivo::platform {

// Drops a fallible result on purpose: `why`, a non-empty string literal, says why nothing is to be
// done with it (`discard(co_await flush(), "the caller reports the first failure only")`).
template <class R, std::size_t N>
constexpr void discard(R&& /*result*/, const char (& /*why*/)[N]) noexcept {
  // N counts the terminating null character, so an empty literal has N == 1 and fails; "x" has N
  // == 2.
  static_assert(N > 1, "say why the result is dropped");
}

}  // namespace kivo::platform
