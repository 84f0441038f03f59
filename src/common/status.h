// Status: the outcome of an operation that can fail, as a value.
//
// Three kinds are told apart: success, a not-found failure (a lookup that
// must find a row found none) and a plain failure carrying its text. No
// exception crosses a module boundary; callers branch on the kind.
#pragma once

#include <string>
#include <utility>

namespace todo {

class Status {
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

}  // namespace todo
