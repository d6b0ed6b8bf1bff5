// Replacing a file's whole content as one step, for stores that must survive
// a crash or a kill at any moment.
#pragma once

#include <string>

#include "platform/base.h"

namespace hvda::platform {

// Writes `size` bytes to a temporary file beside `path` (owner-only, 0600,
// created exclusively and never through a link), flushes it to disk and
// renames it over `path`, then flushes the folder. A reader, a crash or a kill
// thus finds the old file or the new one, each whole. FALSE with the last
// error set when a step fails; `path` is then as it was and the temporary file
// is gone.
BOOL writeFileReplacing(LPCWSTR path, const void* data, DWORD size);

}  // namespace hvda::platform
