/*
 * Holds each shared transport error in a function-local static built once on first use, so every
 * call returns the same object.
 */
#include "internal/mc300/transport.h"

namespace pylar::mc300 {

const base::Error& EndOfStream() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

const base::Error& ShortWrite() {
  static const base::Error e = base::Error::New("short write");
  return e;
}

const base::Error& TransportClosed() {
  static const base::Error e = base::Error::New("mc300 serial transport closed");
  return e;
}

}  // namespace pylar::mc300
