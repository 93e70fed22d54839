// Result<T, E>: a value or an error, the way every fallible operation reports back.
// GCC 12 has no std::expected in C++20 mode, so this is a small one of our own.
#pragma once

#include <cassert>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vemro {

// Carries an error on its way into a Result; the Result constructors convert its E into the
// Result's own error type, so Err works whatever error type the enclosing function returns.
template <class E>
struct ErrValue {
  E error;
};

// Err(e) builds an error that converts into any Result<T, E>.
template <class E>
ErrValue<std::decay_t<E>> Err(E&& e) {
  return ErrValue<std::decay_t<E>>{std::forward<E>(e)};
}

// Without this overload a string literal would give ErrValue<const char*>; this one stores an
// owned std::string instead. Being a non-template, it wins over the template for literals.
inline ErrValue<std::string> Err(const char* e) { return ErrValue<std::string>{std::string(e)}; }

// Thrown only when a caller reads the wrong side of a Result: a programming error.
struct BadResultAccess : std::logic_error {
  using std::logic_error::logic_error;
};

// An empty value type whose objects all compare equal.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Accepts anything T can be built from and builds the T first. Result itself and plain T are
  // excluded so that copies, moves and the two overloads above keep their own constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class F>
  Result(ErrValue<F>&& e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  template <class F>
  Result(const ErrValue<F>& e) : v_(std::in_place_index<1>, E(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  bool is_err() const { return v_.index() == 1; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_ok();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_ok();
    return std::get<0>(v_);
  }
  // Moves the value out, as VEMRO_TRY does through std::move(r).value(); the Result is left
  // holding a moved-from T.
  T&& value() && {
    check_ok();
    return std::get<0>(std::move(v_));
  }
  E& error() & {
    check_err();
    return std::get<1>(v_);
  }
  const E& error() const& {
    check_err();
    return std::get<1>(v_);
  }
  E&& error() && {
    check_err();
    return std::get<1>(std::move(v_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Copies the value when present; the fallback is taken by value and moved out only on error.
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  // Converts the error with f, keeping the value.
  template <class F>
  auto map_err(F&& f) && -> Result<T, std::decay_t<std::invoke_result_t<F, E&&>>> {
    // On success the value is moved into the new Result type; on error f receives the old error as
    // an rvalue and its return value becomes the new error.
    if (ok()) return std::get<0>(std::move(v_));
    return Err(f(std::get<1>(std::move(v_))));
  }

 private:
  void check_ok() const {
    if (!ok()) throw BadResultAccess("Result holds an error");
  }
  void check_err() const {
    if (ok()) throw BadResultAccess("Result holds a value");
  }
  // Index 0 is the value and index 1 the error. Every access goes by index, not type, so T and E
  // may be the same type, as in Result<std::string>.
  std::variant<T, E> v_;
};

// Result<void, E>: success without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(ErrValue<F>&& e) : err_(E(std::move(e.error))), has_err_(true) {}
  template <class F>
  Result(const ErrValue<F>& e) : err_(E(e.error)), has_err_(true) {}

  bool ok() const { return !has_err_; }
  bool is_err() const { return has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) throw BadResultAccess("Result holds an error");
  }
  const E& error() const& {
    if (!has_err_) throw BadResultAccess("Result holds a value");
    return err_;
  }
  E&& error() && {
    if (!has_err_) throw BadResultAccess("Result holds a value");
    return std::move(err_);
  }

 private:
  // While has_err_ is false, err_ is only a default-built E that error() never hands out.
  E err_{};
  bool has_err_ = false;
};

// The error type has to match the caller's Result exactly, since no conversion exists between
// Result<void, E> of different error types.
template <class E = std::string>
Result<void, E> Ok() {
  return Result<void, E>();
}

}  // namespace vemro

// Propagates an error from an expression returning Result: VEMRO_TRY(auto x, expr);
#define VEMRO_CONCAT_INNER(a, b) a##b
// The extra macro level lets __LINE__ expand to its number before the names are pasted.
#define VEMRO_CONCAT(a, b) VEMRO_CONCAT_INNER(a, b)
// Evaluates expr once into a temporary named after the line, so use at most one VEMRO_TRY per
// source line. On error the function returns Err of the moved error, which the enclosing Result
// converts into its own error type; otherwise decl receives the moved value in the enclosing
// scope.
#define VEMRO_TRY(decl, expr)                                      \
  auto VEMRO_CONCAT(vemro_try_, __LINE__) = (expr);                \
  if (!VEMRO_CONCAT(vemro_try_, __LINE__).ok())                    \
    return ::vemro::Err(std::move(VEMRO_CONCAT(vemro_try_, __LINE__)).error()); \
  decl = std::move(VEMRO_CONCAT(vemro_try_, __LINE__)).value()
// The do-while makes this a single statement, usable after an unbraced if; the fixed name cannot
// clash because it lives in its own block.
#define VEMRO_TRY_VOID(expr)                                       \
  do {                                                             \
    auto vemro_try_v = (expr);                                     \
    if (!vemro_try_v.ok()) return ::vemro::Err(std::move(vemro_try_v).error()); \
  } while (0)
