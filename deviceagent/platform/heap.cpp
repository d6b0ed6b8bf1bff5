#include "platform/heap.h"

#include <cstdlib>
#include <cstring>

namespace {

// Every block carries a header with its size and a tag of its family, so that a
// stray pointer or a block released twice is refused instead of corrupting memory.
constexpr uint32_t kLocalTag = 0x4C4F4331;   // local and global blocks
constexpr uint32_t kHeapTag = 0x48454150;    // heap blocks
constexpr uint32_t kFreedTag = 0x46524545;

struct alignas(16) Header {
  uint64_t size;
  uint32_t tag;
  uint32_t reserved;
};
static_assert(sizeof(Header) == 16);

Header* headerOf(const void* block) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(Header));
}

void* allocate(SIZE_T bytes, bool zero, uint32_t tag) {
  if (bytes > SIZE_MAX - sizeof(Header)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* raw = zero ? std::calloc(1, sizeof(Header) + bytes) : std::malloc(sizeof(Header) + bytes);
  if (raw == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = static_cast<Header*>(raw);
  h->size = bytes;
  h->tag = tag;
  h->reserved = 0;
  return h + 1;
}

bool owned(const void* block, uint32_t tag) {
  if (block == nullptr || reinterpret_cast<uintptr_t>(block) % alignof(Header) != 0) return false;
  return headerOf(block)->tag == tag;
}

bool release(void* block, uint32_t tag) {
  if (!owned(block, tag)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  Header* h = headerOf(block);
  h->tag = kFreedTag;
  std::free(h);
  return true;
}

void* reallocate(void* block, SIZE_T bytes, bool zero, uint32_t tag) {
  if (!owned(block, tag)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > SIZE_MAX - sizeof(Header)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Header* h = headerOf(block);
  uint64_t old = h->size;
  auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + bytes));
  if (moved == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;  // the old block stays valid, as on Windows
  }
  moved->size = bytes;
  if (zero && bytes > old) std::memset(reinterpret_cast<char*>(moved + 1) + old, 0, bytes - old);
  return moved + 1;
}

SIZE_T sizeOf(const void* block, uint32_t tag) {
  if (!owned(block, tag)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return headerOf(block)->size;
}

// The one heap of the process; HeapCreate hands out the same allocator under
// handles of its own so that a heap handle is never mistaken for a block.
HANDLE processHeap() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x48500000)); }

}  // namespace

extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  return allocate(bytes, (flags & LMEM_ZEROINIT) != 0, kLocalTag);
}
extern "C" HLOCAL LocalReAlloc(HLOCAL block, SIZE_T bytes, UINT flags) {
  return reallocate(block, bytes, (flags & LMEM_ZEROINIT) != 0, kLocalTag);
}
extern "C" HLOCAL LocalFree(HLOCAL block) {
  if (block == nullptr) return nullptr;
  return release(block, kLocalTag) ? nullptr : block;
}
extern "C" SIZE_T LocalSize(HLOCAL block) { return sizeOf(block, kLocalTag); }
extern "C" LPVOID LocalLock(HLOCAL block) {
  if (!owned(block, kLocalTag)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block;
}
extern "C" BOOL LocalUnlock(HLOCAL block) {
  // Windows answers FALSE with NO_ERROR once a block is no longer locked.
  SetLastError(owned(block, kLocalTag) ? NO_ERROR : ERROR_INVALID_HANDLE);
  return FALSE;
}

extern "C" HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return LocalAlloc(flags, bytes); }
extern "C" HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags) { return LocalReAlloc(block, bytes, flags); }
extern "C" HGLOBAL GlobalFree(HGLOBAL block) { return LocalFree(block); }
extern "C" SIZE_T GlobalSize(HGLOBAL block) { return LocalSize(block); }
extern "C" LPVOID GlobalLock(HGLOBAL block) { return LocalLock(block); }
extern "C" BOOL GlobalUnlock(HGLOBAL block) { return LocalUnlock(block); }

extern "C" HANDLE GetProcessHeap() { return processHeap(); }
extern "C" HANDLE HeapCreate(DWORD, SIZE_T, SIZE_T) { return processHeap(); }
extern "C" BOOL HeapDestroy(HANDLE heap) {
  // Blocks of a created heap are not tracked per heap, so they are not released
  // here; the callers free their blocks before destroying a heap.
  return heap == processHeap() ? TRUE : FALSE;
}
extern "C" LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != processHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return allocate(bytes, (flags & HEAP_ZERO_MEMORY) != 0, kHeapTag);
}
extern "C" LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes) {
  if (heap != processHeap() || (flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
    SetLastError(heap != processHeap() ? ERROR_INVALID_HANDLE : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return reallocate(block, bytes, (flags & HEAP_ZERO_MEMORY) != 0, kHeapTag);
}
extern "C" BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (block == nullptr) return TRUE;
  if (heap != processHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return release(block, kHeapTag) ? TRUE : FALSE;
}
extern "C" SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID block) {
  if (heap != processHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<SIZE_T>(-1);
  }
  SIZE_T n = sizeOf(block, kHeapTag);
  return n == 0 && !owned(block, kHeapTag) ? static_cast<SIZE_T>(-1) : n;
}
