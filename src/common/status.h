// Status: the outcome of an operation that can fail, as a value.
//
// Three kinds are told apart: success, a not-found failure (a lookup that
// must find a row found none) and a plain failure carrying its text. No
// exception crosses a module boundary; callers branch on the kind.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace todo {

class [[nodiscard]] Status {
 public:
  enum class Kind { kOk, kNotFound, kFailure };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message = "record not found") {
    return Status(Kind::kNotFound, std::move(message));
  }
  static Status Failure(std::string message) { return Status(Kind::kFailure, std::move(message)); }

  bool ok() const { return kind_ == Kind::kOk; }
  bool isNotFound() const { return kind_ == Kind::kNotFound; }
  bool isFailure() const { return kind_ == Kind::kFailure; }
  Kind kind() const { return kind_; }
  // The failure text; empty on success.
  const std::string& message() const { return message_; }

 private:
  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
};

// Result<T>: a value of type T, or the Status saying why there is none.
// Constructing one from an Ok status would leave neither, so that becomes a
// failure ("no value") instead. value() on a failed result is a programming
// error; check ok() first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<1>, std::move(value)) {}
  Result(Status status)
      : state_(std::in_place_index<0>,
               status.ok() ? Status::Failure("no value") : std::move(status)) {}

  bool ok() const { return state_.index() == 1; }
  // Ok when the result holds a value.
  const Status& status() const& {
    static const Status kOk;
    return ok() ? kOk : std::get<0>(state_);
  }

  T& value() & { return std::get<1>(state_); }
  const T& value() const& { return std::get<1>(state_); }
  T&& value() && { return std::get<1>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<Status, T> state_;
};

}  // namespace todo
