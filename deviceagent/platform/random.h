// rand_s of the C runtime: cryptographically strong random numbers.
#pragma once

#include "platform/crt.h"

extern "C" errno_t rand_s(unsigned int* value);
