// Memory fills of the Win32 API. SecureZeroMemory is a wipe the optimiser keeps.
#pragma once

#include <cstddef>
#include <cstring>

inline void* SecureZeroMemory(void* ptr, size_t count) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(ptr);
  while (count-- != 0) *p++ = 0;
  // Tell the compiler the wiped bytes are used, so the stores stay.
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
