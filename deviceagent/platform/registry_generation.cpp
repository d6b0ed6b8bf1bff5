#include "platform/registry_generation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/private_files.h"
#include "platform/registry_store.h"
#include "platform/security.h"

namespace hvda::platform::registry {
namespace {

std::mutex g_mapMutex;
std::atomic<uint64_t*> g_counter{nullptr};

// Maps the counter; a process that cannot write the database maps it read-only
// and only once a writer has made it (until then it asks the database).
uint64_t* mapCounter() {
  uint64_t* mapped = g_counter.load(std::memory_order_acquire);
  if (mapped != nullptr) return mapped;
  std::lock_guard<std::mutex> lock(g_mapMutex);
  mapped = g_counter.load(std::memory_order_relaxed);
  if (mapped != nullptr) return mapped;
  ScopedProcessFileRights rights;
  bool writable = storeWritable();
  std::string path = databasePath() + "-gen";
  // The agent's alone, as the database is.
  int fd = writable ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode)
                    : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) ||
                (writable && ftruncate(fd, sizeof(uint64_t)) == 0));
  void* at = sized ? mmap(nullptr, sizeof(uint64_t), PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  close(fd);
  if (at == MAP_FAILED) return nullptr;
  mapped = static_cast<uint64_t*>(at);
  g_counter.store(mapped, std::memory_order_release);
  return mapped;
}

}  // namespace

uint64_t stableGeneration() {
  uint64_t* counter = mapCounter();
  if (counter == nullptr) return kNoGeneration;
  uint64_t value = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
  return (value & 1) != 0 ? kNoGeneration : value;
}

void openGeneration() {
  uint64_t* counter = storeWritable() ? mapCounter() : nullptr;
  if (counter == nullptr) return;
  // Odd already: a writer died between its two calls; step over that value.
  uint64_t value = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
  __atomic_add_fetch(counter, (value & 1) != 0 ? 2 : 1, __ATOMIC_ACQ_REL);
}

void closeGeneration() {
  uint64_t* counter = storeWritable() ? mapCounter() : nullptr;
  if (counter != nullptr) __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

}  // namespace hvda::platform::registry
