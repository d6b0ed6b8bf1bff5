// Change notifications of the registry. Writes of other processes reach us only
// through the database files, so a bridging thread watches the database's
// folder (inotify) and compares the per-key change counters with those at arming.
#pragma once

#include <cstdint>

#include "platform/base.h"

namespace hvda::platform::registry {

// Arms one watch of a stored key. `event` is set at the first matching change;
// without an event the call waits for that change itself. `owner` (an open key,
// or null) cancels the watch when it is closed, which also sets the event.
LONG armWatch(const void* owner, int64_t key, bool subtree, DWORD filter, HANDLE event);
void cancelWatches(const void* owner);

// Tells the bridge that this process has just committed a change.
void noteLocalWrite();

}  // namespace hvda::platform::registry
