// Memory fills of the Win32 API. SecureZeroMemory is a wipe the optimiser keeps.
#pragma once

#include <cstddef>
#include <cstring>

inline void* SecureZeroMemory(void* ptr, size_t count) {
  // memset at its full speed (a byte loop through a volatile pointer wiped
  // a megabyte in about a millisecond); the barrier tells the compiler the
  // wiped bytes are used, so the stores stay.
  std::memset(ptr, 0, count);
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
  return ptr;
}
#define RtlSecureZeroMemory SecureZeroMemory
#define ZeroMemory(dst, len) std::memset((dst), 0, (len))
#define RtlZeroMemory(dst, len) std::memset((dst), 0, (len))
#define CopyMemory(dst, src, len) std::memcpy((dst), (src), (len))
#define RtlCopyMemory(dst, src, len) std::memcpy((dst), (src), (len))
#define MoveMemory(dst, src, len) std::memmove((dst), (src), (len))
#define FillMemory(dst, len, fill) std::memset((dst), (fill), (len))
