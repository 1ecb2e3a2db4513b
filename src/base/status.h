// Status and Result<T>: what an operation that can fail gives its caller:
// success (with a value), or the failure's text, which the caller checks at
// once. Only main and the service's run decide to stop the process on one.
// Plain values; any thread may use its own.
#ifndef ORVENNA_BASE_STATUS_H_
#define ORVENNA_BASE_STATUS_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvenna::base {

// A failure's text, the one way to make a failed Status or Result.
struct Failure {
  std::string text;
};
inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Failure failure) : failed_(true), error_(std::move(failure.text)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}           // NOLINT: implicit on purpose
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  // The failure's text; empty on success.
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_);
  }
  // The value; only on success.
  T& value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(state_);
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The status alone.
  Status status() const { return ok() ? Status() : Status(Fail(error())); }

 private:
  std::variant<T, std::string> state_;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_STATUS_H_
