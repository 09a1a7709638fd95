// Closes answered connections whose client may still be sending.
//
// Closing a TCP socket with unread input makes the kernel reset the
// connection, and a client still writing its request (most HTTP libraries
// write all of it before they read) then fails on its next write and never
// reads the answer waiting for it. A socket handed to this stage has its
// writing side shut down (the client sees the end of the answer), then what
// still arrives is read and dropped until the client closes, `max_bytes`
// have come, or `limit` has passed; only then is it closed.
//
// Thread-safety: Take and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::httpserver {

class LingeringClose {
 public:
  // Starts the stage's thread. `max_sockets` bounds the sockets held at
  // once; a socket handed over beyond it is closed at once.
  static base::Result<std::unique_ptr<LingeringClose>> New(base::Duration limit,
                                                           std::uint64_t max_bytes,
                                                           std::size_t max_sockets);
  // Stops: closes every socket still held.
  ~LingeringClose();
  LingeringClose(const LingeringClose&) = delete;
  LingeringClose& operator=(const LingeringClose&) = delete;

  // Takes ownership of the connected socket `fd`. After Stop it is closed
  // at once.
  void Take(int fd);

  // Closes the sockets held and every one taken from now on; returns once
  // the thread has ended. Later calls do nothing.
  void Stop();

  struct State;

 private:
  explicit LingeringClose(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pylar::httpserver
