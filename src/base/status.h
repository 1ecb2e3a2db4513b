// Status and Result<T>: what an operation that can fail gives its caller:
// success (with a value), or the failure's code and text, which the caller
// checks at once. The code says what a caller may do about the failure; the
// text is what a log line or an error shows. Only main and the service's
// run decide to stop the process on one. Plain values; any thread may use
// its own.
#ifndef ORVENNA_BASE_STATUS_H_
#define ORVENNA_BASE_STATUS_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvenna::base {

// What kind of failure it is.
enum class Code {
  kOk,
  kTransient,  // may pass by itself: try again later
  kPermanent,  // will not pass by waiting
  kCancelled,  // the caller's context ended the work
  kInvalid,    // a setting or an argument the operation cannot take
};

// A failure, the one way to make a failed Status or Result.
struct Failure {
  Code code = Code::kPermanent;
  std::string text;
};
inline Failure Fail(std::string text, Code code = Code::kPermanent) { return Failure{code, std::move(text)}; }
inline Failure Transient(std::string text) { return Fail(std::move(text), Code::kTransient); }
inline Failure Cancelled(std::string text) { return Fail(std::move(text), Code::kCancelled); }
inline Failure Invalid(std::string text) { return Fail(std::move(text), Code::kInvalid); }

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Failure failure) : code_(failure.code), error_(std::move(failure.text)) {}  // NOLINT: implicit on purpose

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The failure's text; empty on success.
  const std::string& error() const { return error_; }
  // The failure, to pass on as it is (code and text); only on failure.
  Failure failure() const {
    assert(!ok());
    return Failure{code_, error_};
  }

 private:
  Code code_ = Code::kOk;
  std::string error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}              // NOLINT: implicit on purpose
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  Code code() const { return ok() ? Code::kOk : std::get<1>(state_).code; }
  // The failure's text; empty on success.
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).text;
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
  Status status() const { return ok() ? Status() : Status(std::get<1>(state_)); }
  // The failure, to pass on as it is (code and text); only on failure.
  Failure failure() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_STATUS_H_
