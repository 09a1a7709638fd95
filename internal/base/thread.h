// Starting a thread without the std::system_error that std::thread throws
// when the system refuses one (a thread or process limit, no memory for a
// stack): the caller ends its start-up with the error, or tries later.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/error.h"

namespace pylar::base {

// Runs `f(args...)` on a new thread. Error: "start thread: <errno text>".
template <class F, class... Args>
Result<std::thread> StartThread(F&& f, Args&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Fail(FromErrno(e.code().value(), "start thread"));
  }
}

}  // namespace pylar::base
