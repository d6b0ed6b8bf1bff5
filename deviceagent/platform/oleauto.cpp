/*
 * Implements BSTR strings, the COM task allocator, SAFEARRAY and VARIANT on the C heap. Strings,
 * task blocks and array descriptors carry a private header in front of the pointer the caller
 * gets, holding a mark and sizes, so that a free can recognise the block and zero all of it. The
 * parts call each other: variants and array cells use the BSTR helpers, array variants use the
 * SafeArray functions, and arrays of variants come back to VariantCopy and VariantClear. Copies
 * own their strings, arrays and interface references, while by-reference variants keep pointing at
 * the caller's data.
 */
#include "platform/oleauto.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/com.h"

namespace {

// Atomic because it can be set while other threads are freeing blocks. Null means no hook.
std::atomic<hvda::debug::OleReleaseHook> g_releaseHook{nullptr};

// Blocks handed out by the layer are zeroed before they go back to the heap.
void wipe(void* p, size_t n) {
  if (p == nullptr) return;
  // Unlike a memset just before free, explicit_bzero is not optimised away.
  if (n != 0) explicit_bzero(p, n);
  // Runs after the zeroing and before the caller frees, so the hook can still read the block. For
  // blocks with a header, p is the start of the header.
  if (auto hook = g_releaseHook.load()) hook(p, n);
}

// ---- BSTR ------------------------------------------------------------------------
constexpr uint32_t kBstrMark = 0x52545342u;  // "BSTR"

// Lies right in front of the characters; byteLength is the Windows-visible prefix.
struct BstrHeader {
  uint32_t mark;
  uint32_t capacity;  // bytes of the block after the header (characters + zeros)
  // Fills the header up to 16 bytes. That puts byteLength directly before the characters and keeps
  // the characters on the heap's 16-byte alignment.
  uint32_t reserved;
  uint32_t byteLength;
};
static_assert(sizeof(BstrHeader) == 16);

// Plain pointer arithmetic without a check: b must not be null and must come from allocBstr() or
// duplicateBstr().
BstrHeader* headerOf(BSTR b) { return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(b) - sizeof(BstrHeader)); }

// A zeroed block for `byteLength` bytes of content that can also be read as
// byteLength / 2 wide units plus a wide terminator.
BSTR allocBstr(uint64_t byteLength, uint64_t contentBytes) {
  // A wide OLECHAR takes 4 bytes on Linux, while byteLength counts 2 per unit as on Windows. Five
  // raw bytes read as 2 units, which need 12 bytes with the terminator; the content needs only 5 +
  // 4 = 9, so 12 wins and is rounded up to 16.
  const uint64_t asUnits = (byteLength / 2 + 1) * sizeof(OLECHAR);
  uint64_t capacity = std::max(contentBytes + sizeof(OLECHAR), asUnits);
  capacity = (capacity + 15) & ~uint64_t{15};
  // The sums above are in 64 bits, so an oversized request cannot wrap round to a small one. This
  // test keeps both values within their 32-bit header fields.
  if (byteLength > 0xFFFFFFF0u || capacity > 0xFFFFFFF0u) return nullptr;
  // Callers fill in the content only; the terminator and the padding are the zeros from calloc.
  void* block = std::calloc(1, sizeof(BstrHeader) + capacity);
  if (block == nullptr) return nullptr;
  auto* h = static_cast<BstrHeader*>(block);
  h->mark = kBstrMark;
  h->capacity = static_cast<uint32_t>(capacity);
  h->byteLength = static_cast<uint32_t>(byteLength);
  return reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(BstrHeader));
}

void freeBstr(BSTR b) {
  if (b == nullptr) return;
  BstrHeader* h = headerOf(b);
  if (h->mark != kBstrMark) std::abort();  // not a BSTR of ours: freeing it would corrupt the heap
  // The extent comes from capacity, because text takes more memory than its Windows byte length
  // says.
  wipe(h, sizeof(BstrHeader) + h->capacity);
  std::free(h);
}

// An exact copy, raw bytes and Windows length included.
BSTR duplicateBstr(BSTR b) {
  if (b == nullptr) return nullptr;
  const BstrHeader* h = headerOf(b);
  void* block = std::malloc(sizeof(BstrHeader) + h->capacity);
  if (block == nullptr) return nullptr;
  // The header is copied along, so the mark, capacity and length of the new string are already
  // right.
  std::memcpy(block, h, sizeof(BstrHeader) + h->capacity);
  return reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(BstrHeader));
}

BSTR allocUnits(const OLECHAR* text, UINT units) {
  // Three units are recorded as 6 bytes but stored in 12. Without text the string still has the
  // length asked for and holds zeros.
  BSTR b = allocBstr(uint64_t{units} * 2, uint64_t{units} * sizeof(OLECHAR));
  if (b != nullptr && text != nullptr) std::memcpy(b, text, size_t{units} * sizeof(OLECHAR));
  return b;
}

// ---- COM task allocator ------------------------------------------------------------
struct alignas(16) TaskHeader {
  // The size the caller asked for, without the header. CoTaskMemRealloc() copies by it and
  // CoTaskMemFree() wipes by it.
  size_t size;
  size_t mark;
};
constexpr size_t kTaskMark = 0x4B534154u;  // "TASK"

// ---- SAFEARRAY -----------------------------------------------------------------------
constexpr uint32_t kArrayMark = 0x59415241u;  // "ARAY"

// In front of the descriptor; Windows keeps the VARTYPE in the word right before it.
struct ArrayHeader {
  uint32_t mark;
  uint32_t descriptorBytes;
  uint32_t dataBytes;  // size of pvData's block as allocated by us
  uint32_t vartype;
};
static_assert(sizeof(ArrayHeader) == 16);

ArrayHeader* headerOf(SAFEARRAY* psa) {
  return reinterpret_cast<ArrayHeader*>(reinterpret_cast<char*>(psa) - sizeof(ArrayHeader));
}

// Size of one element of an array of vt; 0 for a type arrays cannot hold.
ULONG elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// These flags tell releaseCells() and copyCell() what a cell owns; cells with FADF_HAVEVARTYPE
// alone are copied as plain bytes. Interface arrays go without that flag, so SafeArrayGetVartype()
// works out their type from FADF_UNKNOWN or FADF_DISPATCH.
USHORT featuresFor(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_VARIANT:
      return FADF_VARIANT | FADF_HAVEVARTYPE;
    case VT_UNKNOWN:
      return FADF_UNKNOWN | FADF_HAVEIID;
    case VT_DISPATCH:
      return FADF_DISPATCH | FADF_HAVEIID;
    default:
      return FADF_HAVEVARTYPE;
  }
}

// Number of cells, or -1 when it overflows what an array may hold.
int64_t cellCount(const SAFEARRAY* psa) {
  uint64_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    n *= psa->rgsabound[i].cElements;
    // Tested after each factor: n is then below 2^31 and the next bound below 2^32, so a single
    // product fits in 64 bits and cannot wrap unnoticed.
    if (n > 0x7FFFFFFFu) return -1;
  }
  return static_cast<int64_t>(n);
}

// Releases what the cells own (strings, variants, interface references).
void releaseCells(SAFEARRAY* psa) {
  if (psa->pvData == nullptr) return;
  const int64_t n = cellCount(psa);
  if (psa->fFeatures & FADF_BSTR) {
    auto* cells = static_cast<BSTR*>(psa->pvData);
    for (int64_t i = 0; i < n; ++i) {
      freeBstr(cells[i]);
      // Nulled so that a second release finds nothing. That matters where the storage outlives the
      // release, as with FADF_STATIC arrays.
      cells[i] = nullptr;
    }
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* cells = static_cast<VARIANT*>(psa->pvData);
    for (int64_t i = 0; i < n; ++i) VariantClear(&cells[i]);
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* cells = static_cast<IUnknown**>(psa->pvData);
    for (int64_t i = 0; i < n; ++i) {
      if (cells[i] != nullptr) cells[i]->Release();
      cells[i] = nullptr;
    }
  }
}

// Copies one cell into an empty (zeroed or uninitialised) destination cell.
HRESULT copyCell(USHORT features, ULONG size, const void* from, void* to) {
  if (features & FADF_BSTR) {
    BSTR src = *static_cast<BSTR const*>(from);
    BSTR copy = duplicateBstr(src);
    if (src != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(to) = copy;
    return S_OK;
  }
  if (features & FADF_VARIANT) {
    auto* dest = static_cast<VARIANT*>(to);
    // VariantCopy() clears its destination first, so leftover bytes there must not pass for a
    // value that has to be released.
    VariantInit(dest);
    return VariantCopy(dest, static_cast<const VARIANT*>(from));
  }
  if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* unk = *static_cast<IUnknown* const*>(from);
    // The copy holds a reference of its own, which whoever receives it has to release.
    if (unk != nullptr) unk->AddRef();
    *static_cast<IUnknown**>(to) = unk;
    return S_OK;
  }
  std::memcpy(to, from, size);
  return S_OK;
}

bool validDimension(SAFEARRAY* psa, UINT dim) { return dim >= 1 && dim <= psa->cDims; }
// Dimensions count from 1 and rgsabound holds them in reverse: of three dimensions, the first is
// at index 2 and the third at index 0.
const SAFEARRAYBOUND& boundOf(SAFEARRAY* psa, UINT dim) { return psa->rgsabound[psa->cDims - dim]; }

// ---- VARIANT -----------------------------------------------------------------------------
bool validVariantType(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  // Flag bits other than array and by-reference make the type invalid, whatever its base type.
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  if ((vt & VT_ARRAY) && (base == VT_EMPTY || base == VT_NULL)) return false;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      return !(vt & VT_BYREF);
    case VT_VARIANT:
      // A variant cannot hold another one directly, only a pointer to one or an array of them.
      return (vt & (VT_BYREF | VT_ARRAY)) != 0;
    default:
      return elementSize(base) != 0;
  }
}

}  // namespace

namespace hvda::debug {
void setOleReleaseHook(OleReleaseHook hook) { g_releaseHook.store(hook); }
}  // namespace hvda::debug

// ---- BSTR --------------------------------------------------------------------------------
extern "C" BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return allocUnits(text, static_cast<UINT>(std::wcslen(text)));
}

extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT units) { return allocUnits(text, units); }

extern "C" BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) {
  BSTR b = allocBstr(length, length);
  if (b != nullptr && bytes != nullptr) std::memcpy(b, bytes, length);
  return b;
}

extern "C" INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr) return FALSE;
  // The new string is made before the old one is freed, so text may point into *bstr and a failed
  // allocation leaves *bstr as it was. Null text is no failure: *bstr becomes null.
  BSTR fresh = SysAllocString(text);
  if (text != nullptr && fresh == nullptr) return FALSE;
  freeBstr(*bstr);
  *bstr = fresh;
  return TRUE;
}

extern "C" INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT units) {
  if (bstr == nullptr) return FALSE;
  // Here null text still gives a zeroed string of the given length, so a null result can only mean
  // failure.
  BSTR fresh = SysAllocStringLen(text, units);
  if (fresh == nullptr) return FALSE;
  freeBstr(*bstr);
  *bstr = fresh;
  return TRUE;
}

extern "C" void SysFreeString(BSTR bstr) { freeBstr(bstr); }

// Uses the recorded length, so embedded zeros count. An odd byte length rounds down: 5 bytes are 2
// units.
extern "C" UINT SysStringLen(BSTR bstr) { return bstr == nullptr ? 0 : headerOf(bstr)->byteLength / 2; }

extern "C" UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : headerOf(bstr)->byteLength; }

// ---- COM task allocator --------------------------------------------------------------------
extern "C" LPVOID CoTaskMemAlloc(SIZE_T size) {
  // The limit also keeps the sum with the header size from wrapping.
  if (size > (SIZE_T{1} << 40)) return nullptr;
  void* block = std::malloc(sizeof(TaskHeader) + size);
  if (block == nullptr) return nullptr;
  auto* h = static_cast<TaskHeader*>(block);
  h->size = size;
  h->mark = kTaskMark;
  // The caller's memory starts right behind the header and shares its 16-byte alignment. Size 0
  // still gives a non-null pointer that has to be freed.
  return h + 1;
}

extern "C" void CoTaskMemFree(LPVOID block) {
  if (block == nullptr) return;
  TaskHeader* h = static_cast<TaskHeader*>(block) - 1;
  // A pointer without the mark stops the process before its bytes are zeroed or handed to the
  // heap.
  if (h->mark != kTaskMark) std::abort();
  wipe(h, sizeof(TaskHeader) + h->size);
  std::free(h);
}

extern "C" LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
  if (block == nullptr) return CoTaskMemAlloc(size);
  // Size 0 frees the block, so the null returned here does not mean failure.
  if (size == 0) {
    CoTaskMemFree(block);
    return nullptr;
  }
  // The block moves even when it shrinks, so the old bytes pass through the wiping free, which
  // realloc would not do. Pointers into the old block are invalid afterwards.
  void* fresh = CoTaskMemAlloc(size);
  if (fresh == nullptr) return nullptr;  // the old block stays valid, as on failure on Windows
  const TaskHeader* h = static_cast<TaskHeader*>(block) - 1;
  std::memcpy(fresh, block, std::min<size_t>(h->size, size));
  CoTaskMemFree(block);
  return fresh;
}

// ---- SAFEARRAY -------------------------------------------------------------------------------
extern "C" HRESULT SafeArrayAllocDescriptor(UINT dims, SAFEARRAY** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (dims == 0 || dims > 65535) return E_INVALIDARG;
  // SAFEARRAY already contains one bound, so only dims - 1 are added. The upper limit on dims
  // comes from the 16-bit cDims.
  const size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  void* block = std::calloc(1, sizeof(ArrayHeader) + descriptor);
  if (block == nullptr) return E_OUTOFMEMORY;
  auto* h = static_cast<ArrayHeader*>(block);
  h->mark = kArrayMark;
  h->descriptorBytes = static_cast<uint32_t>(descriptor);
  auto* psa = reinterpret_cast<SAFEARRAY*>(h + 1);
  psa->cDims = static_cast<USHORT>(dims);
  *out = psa;
  return S_OK;
}

extern "C" HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT dims, SAFEARRAY** out) {
  const ULONG size = elementSize(vt);
  if (size == 0) {
    // SafeArrayAllocDescriptor() is not reached on this path, so the output has to be nulled here.
    if (out != nullptr) *out = nullptr;
    return DISP_E_BADVARTYPE;
  }
  HRESULT hr = SafeArrayAllocDescriptor(dims, out);
  if (FAILED(hr)) return hr;
  (*out)->cbElements = size;
  (*out)->fFeatures = featuresFor(vt);
  headerOf(*out)->vartype = vt;
  return S_OK;
}

extern "C" HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // The bounds and cbElements must be filled in before this call, since the size is worked out
  // from them.
  const int64_t n = cellCount(psa);
  if (n < 0 || static_cast<uint64_t>(n) * psa->cbElements > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  const size_t bytes = static_cast<size_t>(n) * psa->cbElements;
  // At least one byte is requested, so an array without cells still gets a non-null pvData; null
  // means that no data was allocated. Zeroed cells read as null strings, null interfaces or
  // VT_EMPTY, so they can be released before anything is stored.
  void* data = std::calloc(1, std::max<size_t>(bytes, 1));
  if (data == nullptr) return E_OUTOFMEMORY;
  psa->pvData = data;
  headerOf(psa)->dataBytes = static_cast<uint32_t>(bytes);
  return S_OK;
}

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (bounds == nullptr || dims == 0) return nullptr;
  SAFEARRAY* psa = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, dims, &psa))) return nullptr;
  for (UINT i = 0; i < dims; ++i) psa->rgsabound[i] = bounds[dims - 1 - i];  // stored last dimension first
  if (FAILED(SafeArrayAllocData(psa))) {
    // No data exists yet, so freeing the descriptor is enough.
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND bound{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

extern "C" HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // A lock means that someone may still be using pvData, for instance through
  // SafeArrayAccessData().
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  if (psa->pvData == nullptr) return S_OK;
  releaseCells(psa);
  // Static, embedded or automatic storage is not a heap block to be freed here. Its cells are
  // released, but the memory and pvData stay.
  if (!(psa->fFeatures & (FADF_STATIC | FADF_EMBEDDED | FADF_AUTO))) {
    wipe(psa->pvData, headerOf(psa)->dataBytes);
    std::free(psa->pvData);
    psa->pvData = nullptr;
    headerOf(psa)->dataBytes = 0;
  }
  return S_OK;
}

// Frees the descriptor without looking at pvData, so the data has to be destroyed first, as
// SafeArrayDestroy() does.
extern "C" HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  ArrayHeader* h = headerOf(psa);
  if (h->mark != kArrayMark) std::abort();  // not an array of ours
  wipe(h, sizeof(ArrayHeader) + h->descriptorBytes);
  std::free(h);
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  HRESULT hr = SafeArrayDestroyData(psa);
  if (FAILED(hr)) return hr;
  return SafeArrayDestroyDescriptor(psa);
}

extern "C" HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // Counts first and takes it back when the limit was already reached, so two threads cannot both
  // pass on the same old count. Up to 65535 locks can be held at once.
  ULONG old = __atomic_fetch_add(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
  if (old >= 65535) {
    __atomic_fetch_sub(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
    return E_UNEXPECTED;
  }
  return S_OK;
}

extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  ULONG old = __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE);
  // A failed exchange reloads old and the zero test runs again, so competing or unmatched unlocks
  // cannot take the count below zero.
  do {
    if (old == 0) return E_UNEXPECTED;
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &old, old - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return S_OK;
}

extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (psa == nullptr || data == nullptr) return E_INVALIDARG;
  // On success the lock stays held until the caller ends it with SafeArrayUnaccessData(), and
  // destroying the array is refused until then.
  HRESULT hr = SafeArrayLock(psa);
  *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

extern "C" UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

extern "C" UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound) {
  if (psa == nullptr || lowerBound == nullptr) return E_INVALIDARG;
  if (!validDimension(psa, dim)) return DISP_E_BADINDEX;
  *lowerBound = boundOf(psa, dim).lLbound;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound) {
  if (psa == nullptr || upperBound == nullptr) return E_INVALIDARG;
  if (!validDimension(psa, dim)) return DISP_E_BADINDEX;
  // Lower bound 1 with 3 elements gives 3. A dimension without elements gives one less than its
  // lower bound, so 0 becomes -1.
  const SAFEARRAYBOUND& b = boundOf(psa, dim);
  *upperBound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (psa == nullptr || vt == nullptr) return E_INVALIDARG;
  if (psa->fFeatures & FADF_HAVEVARTYPE)
    *vt = static_cast<VARTYPE>(headerOf(psa)->vartype);
  else if (psa->fFeatures & FADF_BSTR)
    *vt = VT_BSTR;
  else if (psa->fFeatures & FADF_UNKNOWN)
    *vt = VT_UNKNOWN;
  else if (psa->fFeatures & FADF_DISPATCH)
    *vt = VT_DISPATCH;
  else if (psa->fFeatures & FADF_VARIANT)
    *vt = VT_VARIANT;
  else
    return DISP_E_BADVARTYPE;
  return S_OK;
}

extern "C" HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element) {
  if (psa == nullptr || indices == nullptr || element == nullptr) return E_INVALIDARG;
  *element = nullptr;
  if (psa->cDims == 0 || psa->pvData == nullptr) return E_INVALIDARG;
  // indices[0] is dimension 1, which varies fastest.
  uint64_t cell = 0;
  // Counts the cells that one step in the current dimension skips. With 2 and 3 elements and lower
  // bounds of 0, indices {1, 2} give 1 + 2 * 2 = 5, the last of the 6 cells.
  uint64_t stride = 1;
  for (UINT d = 1; d <= psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = boundOf(psa, d);
    // Widened before the subtraction, because the difference of two LONGs may not fit in a LONG.
    const int64_t offset = static_cast<int64_t>(indices[d - 1]) - b.lLbound;
    if (offset < 0 || offset >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
    cell += static_cast<uint64_t>(offset) * stride;
    stride *= b.cElements;
  }
  *element = static_cast<char*>(psa->pvData) + cell * psa->cbElements;
  return S_OK;
}

extern "C" HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value) {
  if (psa == nullptr || indices == nullptr) return E_INVALIDARG;
  // The lock keeps the array from being destroyed during the store. It is only a count and does
  // not keep others out, so callers writing the same cell must take turns themselves.
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  void* cell = nullptr;
  hr = SafeArrayPtrOfIndex(psa, indices, &cell);
  if (SUCCEEDED(hr)) {
    // For strings and interfaces value is the pointer itself; for variants and plain data it is
    // the address of the value.
    if (psa->fFeatures & FADF_BSTR) {
      // A null value stores a null string; otherwise an exact copy.
      BSTR src = static_cast<BSTR>(value);
      BSTR copy = duplicateBstr(src);
      if (src != nullptr && copy == nullptr) {
        hr = E_OUTOFMEMORY;
      } else {
        freeBstr(*static_cast<BSTR*>(cell));
        *static_cast<BSTR*>(cell) = copy;
      }
    } else if (psa->fFeatures & FADF_VARIANT) {
      hr = value == nullptr ? E_INVALIDARG : VariantCopy(static_cast<VARIANT*>(cell), static_cast<VARIANT*>(value));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      auto* unk = static_cast<IUnknown*>(value);
      // Taken before the old reference is dropped, so storing the same object again cannot bring
      // its count to zero in between.
      if (unk != nullptr) unk->AddRef();
      IUnknown*& slot = *static_cast<IUnknown**>(cell);
      if (slot != nullptr) slot->Release();
      slot = unk;
    } else if (value == nullptr) {
      hr = E_INVALIDARG;
    } else {
      std::memcpy(cell, value, psa->cbElements);
    }
  }
  SafeArrayUnlock(psa);
  return hr;
}

extern "C" HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value) {
  if (psa == nullptr || indices == nullptr || value == nullptr) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  void* cell = nullptr;
  hr = SafeArrayPtrOfIndex(psa, indices, &cell);
  // What value held before is overwritten without being released. The caller owns the copy and has
  // to free it.
  if (SUCCEEDED(hr)) hr = copyCell(psa->fFeatures, psa->cbElements, cell, value);
  SafeArrayUnlock(psa);
  return hr;
}

extern "C" HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // A null source copies to null, so VariantCopy() also works for an array variant whose parray is
  // null.
  if (psa == nullptr) return S_OK;
  SAFEARRAY* copy = nullptr;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  // The copy owns its data, whatever the source's storage was.
  copy->fFeatures = psa->fFeatures & ~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED);
  copy->cbElements = psa->cbElements;
  headerOf(copy)->vartype = headerOf(psa)->vartype;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  // A descriptor without data gives a copy without data.
  if (psa->pvData != nullptr) {
    hr = SafeArrayAllocData(copy);
    if (FAILED(hr)) {
      SafeArrayDestroyDescriptor(copy);
      return hr;
    }
    const int64_t n = cellCount(psa);
    const auto* from = static_cast<const char*>(psa->pvData);
    auto* to = static_cast<char*>(copy->pvData);
    for (int64_t i = 0; i < n && SUCCEEDED(hr); ++i)
      hr = copyCell(psa->fFeatures, psa->cbElements, from + i * psa->cbElements, to + i * psa->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);  // cells not reached are still zero, which releases as nothing
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

// ---- VARIANT -----------------------------------------------------------------------------------
extern "C" void VariantInit(VARIANTARG* v) {
  if (v == nullptr) return;
  std::memset(static_cast<void*>(v), 0, sizeof(VARIANT));
  v->vt = VT_EMPTY;
}

extern "C" HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!validVariantType(v->vt)) return DISP_E_BADVARTYPE;
  // A by-reference variant does not own what it points to, so only the variant itself is reset.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      // A locked array cannot be destroyed; the variant then stays unchanged and still owns it.
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      freeBstr(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN) {
      if (v->punkVal != nullptr) v->punkVal->Release();
    } else if (v->vt == VT_DISPATCH) {
      if (v->pdispVal != nullptr) v->pdispVal->Release();
    }
  }
  std::memset(static_cast<void*>(v), 0, sizeof(VARIANT));
  v->vt = VT_EMPTY;
  return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!validVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // Build the copy first, so a failure leaves the destination as it was.
  VARIANT copy;
  // The byte copy is already complete for plain and by-reference values. Owning types get their
  // own array, string or reference below.
  std::memcpy(static_cast<void*>(&copy), src, sizeof(VARIANT));
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR) {
      copy.bstrVal = duplicateBstr(src->bstrVal);
      if (src->bstrVal != nullptr && copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if (src->vt == VT_UNKNOWN) {
      if (src->punkVal != nullptr) src->punkVal->AddRef();
    } else if (src->vt == VT_DISPATCH) {
      if (src->pdispVal != nullptr) src->pdispVal->AddRef();
    }
  }
  // The old value is released here, so dest must hold a valid variant, initialised with
  // VariantInit() if it is new. Since the copy is finished, src may even lie inside an array that
  // dest owns.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    // Gives back the string, array or reference taken above, which would otherwise leak.
    VariantClear(&copy);
    return hr;
  }
  std::memcpy(static_cast<void*>(dest), &copy, sizeof(VARIANT));
  return S_OK;
}

