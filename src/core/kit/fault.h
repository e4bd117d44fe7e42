// Fault: the one exception type for unexpected faults. It records the stack where it is thrown.
#pragma once

#include <stdexcept>
#include <string>

namespace qz::core {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& text);
  // The fault's value as text (what a Go panic would print).
  const std::string& Text() const { return text_; }
  // The stack trace captured at construction, one frame per line.
  const std::string& StackTrace() const { return stack_; }

 private:
  std::string text_;
  std::string stack_;
};

// Current stack trace, one frame per line, skipping `skip` innermost frames.
std::string CaptureStackTrace(int skip = 1);

// Raises a Fault with the given text.
[[noreturn]] void Panic(const std::string& text);

// Text of any exception caught as std::exception_ptr, and its stack when it is a Fault.
std::string DescribeException(const std::exception_ptr& e, std::string* stack = nullptr);

}  // namespace qz::core
