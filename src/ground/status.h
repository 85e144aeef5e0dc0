// Status: the result of an operation that can fail, passed between layers instead of
// exceptions. An ok Status carries nothing; a failed one carries a kind and a text.
// kNoRow (a lookup found nothing) and kInvalidFormat (a stored hash text that cannot
// be read) are failures that callers tell apart from the others.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qm {

class Status {
 public:
  enum class Code { kOk, kNoRow, kInvalidFormat, kError };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status NoRow() { return Status(Code::kNoRow, "sql: no rows in result set"); }
  static Status InvalidFormat() { return Status(Code::kInvalidFormat, "invalid hash format"); }

  bool ok() const { return code_ == Code::kOk; }
  bool isNoRow() const { return code_ == Code::kNoRow; }
  bool isInvalidFormat() const { return code_ == Code::kInvalidFormat; }
  Code code() const { return code_; }
  // The error text; empty for an ok Status.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace qm
