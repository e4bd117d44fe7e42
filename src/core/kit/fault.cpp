/*
 * Builds stack traces as text and turns exceptions into messages. Panic throws a Fault, whose
 * constructor stores the trace at once, before unwinding removes the frames. DescribeException
 * later reads that stored trace back at the catching side.
 */
#include "core/kit/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace qz::core {

namespace {

// "binary(_ZN2qz4core5PanicE+0x1a) [0x...]" -> "binary(qz::core::Panic(...)+0x1a) [0x...]"
std::string Demangle(const char* line) {
  std::string s(line);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // Returns the line unchanged when there is no name between '(' and '+', as in "binary(+0x1a)".
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> dem(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !dem) return s;
  return s.substr(0, open + 1) + dem.get() + s.substr(plus);
}

}  // namespace

std::string CaptureStackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += syms ? Demangle(syms.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

// Skips two frames, CaptureStackTrace and this constructor, so the trace starts at the code that
// made the Fault.
Fault::Fault(const std::string& text)
    : std::runtime_error(text), text_(text), stack_(CaptureStackTrace(2)) {}

void Panic(const std::string& text) { throw Fault(text); }

std::string DescribeException(const std::exception_ptr& e, std::string* stack) {
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    if (stack) *stack = f.StackTrace();
    return f.Text();
  } catch (const std::exception& x) {
    // Other exceptions carry no trace, so this one shows where the exception is being described,
    // not where it was thrown.
    if (stack) *stack = CaptureStackTrace(1);
    return x.what();
  } catch (...) {
    if (stack) *stack = CaptureStackTrace(1);
    return "unknown exception";
  }
}

}  // namespace qz::core
