// Which sanitizer this build runs under, for the few places that must know:
// PYLAR_ASAN (AddressSanitizer, with its leak check) and PYLAR_TSAN
// (ThreadSanitizer), under g++ and clang alike. Both replace malloc.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PYLAR_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define PYLAR_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PYLAR_ASAN)
#define PYLAR_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(PYLAR_TSAN)
#define PYLAR_TSAN 1
#endif

#if defined(PYLAR_ASAN) || defined(PYLAR_TSAN)
// The sanitizer allocator's own statistics (g++ ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
#endif
#ifdef PYLAR_ASAN
extern "C" void __lsan_do_leak_check();
#endif
