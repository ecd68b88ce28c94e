// Thread cancellation passes through the library.
//
// When a host cancels a thread (pthread_cancel) or a callback ends it (pthread_exit, as Python
// does to a thread that asks for the interpreter while it shuts down), glibc unwinds that
// thread's stack with the exception abi::__forced_unwind, which every catch (...) also catches.
// A handler that ends without rethrowing it aborts the whole process ("FATAL: exception not
// rethrown"). So every catch-all of the library begins with this check:
//
//   try {
//     ...
//   } catch (const std::exception& e) {
//     ...
//   } catch (...) {
//     KAVRO_RETHROW_FORCED_UNWIND();
//     ...
//   }
//
// It is not written as catch (abi::__forced_unwind&): glibc's unwinding carries no C++ object,
// so that handler binds a reference to null, which the undefined-behaviour sanitizer rightly
// refuses. Inside a catch-all, std::current_exception() is empty exactly for such exceptions
// that are not the program's own C++ exceptions (thread cancellation, or another language's
// unwinding), and none of them may be swallowed. A handler with work to do first (stopping
// sibling threads, recording that a result is incomplete) uses forced_unwind_in_flight().
//
// No function that cancellation may unwind through can be noexcept: leaving a noexcept
// function by an exception, this one included, terminates the process.
#pragma once

#include <exception>

namespace kavro {

// True inside a catch-all whose exception is thread cancellation (abi::__forced_unwind) or any
// other exception that is not a C++ exception of this program.
inline bool forced_unwind_in_flight() noexcept { return !std::current_exception(); }

}  // namespace kavro

#define KAVRO_RETHROW_FORCED_UNWIND()         \
  do {                                        \
    if (::kavro::forced_unwind_in_flight()) { \
      throw;                                  \
    }                                         \
  } while (false)
