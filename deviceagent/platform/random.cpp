/*
 * Fills one unsigned int from the kernel's getrandom, resuming after signals and short reads; a
 * failure zeroes the value and returns errno.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

extern "C" errno_t rand_s(unsigned int* value) {
  if (value == nullptr) return EINVAL;
  unsigned int v = 0;
  size_t got = 0;
  while (got < sizeof(v)) {
    ssize_t n = getrandom(reinterpret_cast<char*>(&v) + got, sizeof(v) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *value = 0;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  *value = v;
  return 0;
}
