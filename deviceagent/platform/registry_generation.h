// A change counter of the registry shared by every process of the machine: a
// small file beside the database, mapped into each process, that every write
// transaction bumps to an odd value before its changes and to the next even
// value once it has committed (or rolled back). A reader that saw one even
// value before it last checked the database knows, while the counter still
// shows it, that nothing was committed since, without asking the database.
#pragma once

#include <cstdint>

namespace hvda::platform::registry {

// No shared counter (its file cannot be opened here): every check asks the database.
constexpr uint64_t kNoGeneration = ~0ull;

// The counter's present value; kNoGeneration when there is none, or while a
// write is under way (an odd value).
uint64_t stableGeneration();

// Bracket one write transaction: the opening call (made holding the database's
// write lock) takes the counter to a new odd value, the closing one (after the
// commit or rollback) on by one. Every commit is thus followed by a change of
// the counter, which is all a reader relies on.
void openGeneration();
void closeGeneration();

}  // namespace hvda::platform::registry
