#include "common/blob.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "comm/http/stelvane_torvel_server_message.h"
#include "common/da_results.h"
#include "common/serialized_message.h"
#include "common/stelvane_log.h"
#include "platform/private_files.h"

namespace {

std::atomic<hvda::debug::BlobReleaseHook> g_releaseHook{nullptr};
std::atomic<hvda::debug::BlobAllocateHook> g_allocateHook{nullptr};

// ---- zlib through Plinthor.dll ------------------------------------------------
// The maker's data-structure library exports the zlib entry points; it is bound
// once on first use and kept for the life of the process.
struct PlinthorZlib {
  decltype(&::compressBound) compressBound = nullptr;
  decltype(&::deflateInit_) deflateInit_ = nullptr;
  decltype(&::deflate) deflate = nullptr;
  decltype(&::deflateEnd) deflateEnd = nullptr;
  decltype(&::inflateInit_) inflateInit_ = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateEnd) inflateEnd = nullptr;
  bool loaded = false;
};

template <typename T>
bool bindExport(HMODULE module, const char* name, T* function) {
  *function = reinterpret_cast<T>(GetProcAddress(module, name));
  return *function != nullptr;
}

const PlinthorZlib& plinthor() {
  static const PlinthorZlib* binding = [] {
    auto* zlib = new PlinthorZlib();
    HMODULE module = LoadLibraryW(L"Plinthor.dll");
    if (module == nullptr) {
      log("CBlob", LOG_ERROR, L"Failed to load Plinthor.dll, error: %lu", GetLastError());
      return zlib;
    }
    zlib->loaded = bindExport(module, "compressBound", &zlib->compressBound) &&
                   bindExport(module, "deflateInit_", &zlib->deflateInit_) &&
                   bindExport(module, "deflate", &zlib->deflate) && bindExport(module, "deflateEnd", &zlib->deflateEnd) &&
                   bindExport(module, "inflateInit_", &zlib->inflateInit_) &&
                   bindExport(module, "inflate", &zlib->inflate) && bindExport(module, "inflateEnd", &zlib->inflateEnd);
    if (!zlib->loaded) log("CBlob", LOG_ERROR, L"Plinthor.dll lacks a zlib entry point, error: %lu", GetLastError());
    return zlib;
  }();
  return *binding;
}

// Deflate's working memory (some 270 KiB in five blocks at level 9), kept per
// thread from one compress to the next. Handed back to malloc after every
// call, it lets glibc trim the top of the heap, so the next call page-faults
// it all in again: that cost more than compressing a small blob itself. The
// blocks are wiped when the thread ends.
class DeflateMemory {
 public:
  ~DeflateMemory() {
    for (const Block& b : m_blocks) {
      SecureZeroMemory(b.address, b.size);
      std::free(b.address);
    }
  }
  static voidpf allocate(voidpf opaque, uInt items, uInt size) {
    return static_cast<DeflateMemory*>(opaque)->take(static_cast<uint64_t>(items) * size);
  }
  static void release(voidpf opaque, voidpf address) { static_cast<DeflateMemory*>(opaque)->give(address); }

 private:
  struct Block {
    void* address;
    size_t size;
    bool inUse;
  };
  static constexpr size_t kMaxBlocks = 8;

  void* take(uint64_t size) {
    if (size == 0 || size > 0xFFFFFFFFull) return nullptr;
    for (Block& b : m_blocks) {
      if (!b.inUse && b.size == size) {
        b.inUse = true;
        return b.address;
      }
    }
    void* address = std::malloc(static_cast<size_t>(size));
    if (address != nullptr && m_blocks.size() < kMaxBlocks) {
      m_blocks.push_back(Block{address, static_cast<size_t>(size), true});
    }
    return address;
  }
  void give(void* address) {
    for (Block& b : m_blocks) {
      if (b.address == address) {
        b.inUse = false;
        return;
      }
    }
    std::free(address);
  }

  std::vector<Block> m_blocks;
};

// compress2's bytes (deflateInit at the level, one deflate to the end) with the
// thread's kept working memory. False when zlib fails.
bool deflateKept(const PlinthorZlib& zlib, const BYTE* input, DWORD length, BYTE* output, uLongf* outputLength,
                 int level) {
  thread_local DeflateMemory memory;
  z_stream stream{};
  stream.zalloc = DeflateMemory::allocate;
  stream.zfree = DeflateMemory::release;
  stream.opaque = &memory;
  if (zlib.deflateInit_(&stream, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  stream.next_in = const_cast<BYTE*>(input);
  stream.avail_in = length;
  stream.next_out = output;
  stream.avail_out = static_cast<uInt>(*outputLength);
  const int rc = zlib.deflate(&stream, Z_FINISH);
  *outputLength = stream.total_out;
  zlib.deflateEnd(&stream);
  return rc == Z_STREAM_END;
}

BYTE* allocateBlock(uint64_t size) {
  if (size == 0 || size > 0xFFFFFFFFull) return nullptr;
  if (auto hook = g_allocateHook.load()) hook(static_cast<size_t>(size));
  return static_cast<BYTE*>(std::malloc(static_cast<size_t>(size)));
}

void writeLittleEndian32(BYTE* target, DWORD value) {
  for (int i = 0; i < 4; ++i) target[i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD readLittleEndian32(const BYTE* source) {
  return static_cast<DWORD>(source[0]) | (static_cast<DWORD>(source[1]) << 8) |
         (static_cast<DWORD>(source[2]) << 16) | (static_cast<DWORD>(source[3]) << 24);
}

// Deflate never expands by more than 1032:1 (a 258-byte match per two bits);
// a recorded size above this cannot be honest and is refused before anything
// is allocated for it.
uint64_t largestInflatedSize(uint64_t streamLength) { return streamLength * 1032 + 1032; }

// ---- Base64 --------------------------------------------------------------------
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const wchar_t kWideAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabetIndex(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <typename Char>
HRESULT encodeBase64(const BYTE* input, DWORD inputLength, Char* output, DWORD* outputLength, const Char* alphabet) {
  if (output == nullptr || outputLength == nullptr || (input == nullptr && inputLength != 0)) return E_POINTER;
  uint64_t needed = (static_cast<uint64_t>(inputLength) + 2) / 3 * 4;
  if (needed + 1 > *outputLength) return E_INVALIDARG;
  Char* out = output;
  DWORD i = 0;
  for (; inputLength - i >= 3; i += 3) {
    DWORD group = (static_cast<DWORD>(input[i]) << 16) | (static_cast<DWORD>(input[i + 1]) << 8) | input[i + 2];
    *out++ = alphabet[(group >> 18) & 0x3F];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = alphabet[(group >> 6) & 0x3F];
    *out++ = alphabet[group & 0x3F];
  }
  DWORD rest = inputLength - i;
  if (rest != 0) {
    DWORD group = static_cast<DWORD>(input[i]) << 16;
    if (rest == 2) group |= static_cast<DWORD>(input[i + 1]) << 8;
    *out++ = alphabet[(group >> 18) & 0x3F];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? alphabet[(group >> 6) & 0x3F] : Char('=');
    *out++ = Char('=');
  }
  *out = Char(0);
  *outputLength = static_cast<DWORD>(out - output);
  return S_OK;
}

// Length of the text the caller gives, as a DWORD; false beyond 4 GiB.
bool textLength(const char* text, DWORD* length) {
  size_t n = std::strlen(text);
  if (n > 0xFFFFFFFFull) return false;
  *length = static_cast<DWORD>(n);
  return true;
}

// ---- scrambler -------------------------------------------------------------------
// Each pass: t = byte + state; c = t ^ (state * position * multiplier);
// out = c ^ positionTerm(position); state += c. The start values and multipliers
// are the scrambler's own; nothing outside depends on them.
const BYTE kForwardStart = 0xA7;
const BYTE kForwardMultiplier = 0x1F;
const BYTE kBackwardStart = 0x3C;
const BYTE kBackwardMultiplier = 0x5D;

BYTE positionTerm(size_t position, BYTE salt) {
  return static_cast<BYTE>((position * 0x9D) ^ (position >> 8) ^ salt);
}

BYTE scrambleOne(BYTE value, size_t position, BYTE* state, BYTE multiplier, BYTE salt) {
  BYTE combined = static_cast<BYTE>(static_cast<BYTE>(value + *state) ^
                                    static_cast<BYTE>(*state * static_cast<BYTE>(position) * multiplier));
  *state = static_cast<BYTE>(*state + combined);
  return static_cast<BYTE>(combined ^ positionTerm(position, salt));
}

BYTE unscrambleOne(BYTE value, size_t position, BYTE* state, BYTE multiplier, BYTE salt) {
  BYTE combined = static_cast<BYTE>(value ^ positionTerm(position, salt));
  BYTE original = static_cast<BYTE>(
      static_cast<BYTE>(combined ^ static_cast<BYTE>(*state * static_cast<BYTE>(position) * multiplier)) - *state);
  *state = static_cast<BYTE>(*state + combined);
  return original;
}

}  // namespace

void wipeAndFree(void* block, size_t size) {
  if (block == nullptr) return;
  SecureZeroMemory(block, size);
  if (auto hook = g_releaseHook.load()) hook(block, size);
  std::free(block);
}

namespace hvda::debug {
void setBlobReleaseHook(BlobReleaseHook hook) { g_releaseHook.store(hook); }
void setBlobAllocateHook(BlobAllocateHook hook) { g_allocateHook.store(hook); }
}  // namespace hvda::debug

// ---- CBlob -------------------------------------------------------------------------

CBlob::CBlob() : m_data(nullptr), m_size(0) {}

CBlob::CBlob(const CBlob& other) : m_data(nullptr), m_size(0) { assign(other.m_data, other.m_size); }

CBlob::CBlob(const VARIANT& variant, bool addNul) : m_data(nullptr), m_size(0) { fromVariant(variant, addNul); }

CBlob::~CBlob() { clear(); }

CBlob& CBlob::operator=(const CBlob& other) {
  if (this != &other) assign(other.m_data, other.m_size);
  return *this;
}

void CBlob::copyFrom(const CBlob& other) { *this = other; }

void CBlob::clear() { adopt(nullptr, 0); }

void CBlob::adopt(BYTE* data, DWORD size) {
  wipeAndFree(m_data, m_size);
  m_data = data;
  m_size = data == nullptr ? 0 : size;
}

int CBlob::assign(const BYTE* data, DWORD length) {
  if (length == 0 || data == nullptr) {
    clear();
    return 0;
  }
  BYTE* block = allocateBlock(length);
  if (block == nullptr) return da_result::kGeneralFailure;
  std::memcpy(block, data, length);
  adopt(block, length);
  return 0;
}

int CBlob::append(const BYTE* data, DWORD length) {
  uint64_t total = static_cast<uint64_t>(m_size) + (data == nullptr ? 0 : length);
  if (total == m_size) return 0;  // nothing to add
  BYTE* block = allocateBlock(total);
  if (block == nullptr) return da_result::kGeneralFailure;
  if (m_size != 0) std::memcpy(block, m_data, m_size);
  std::memcpy(block + m_size, data, length);
  adopt(block, static_cast<DWORD>(total));
  return 0;
}

int CBlob::fromMessage(CSerializedMessage& message) {
  clear();
  const char* text = message.getString();
  if (text == nullptr) return 0;
  return assign(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text) + 1));
}

int CBlob::fromVariant(const VARIANT& variant, bool addNul) {
  clear();
  SAFEARRAY* array = nullptr;
  BYTE* bytes = nullptr;
  DWORD count = 0;
  if (g_safeArrayToBlob(&variant, &array, &bytes, &count) != 0) return da_result::kGeneralFailure;
  int result = assign(bytes, count);
  if (result == 0 && addNul) {
    const BYTE nul = 0;
    result = append(&nul, 1);
  }
  SafeArrayUnaccessData(array);
  if (result != 0) clear();
  return result;
}

bool CBlob::fromSafeArray(SAFEARRAY* array) {
  clear();
  LONG lower = 0;
  LONG upper = 0;
  if (array == nullptr || SafeArrayGetElemsize(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return false;
  }
  // The element count, not the upper bound + 1, so that an array whose lower
  // bound is not 0 is not read past its end.
  int64_t elements = static_cast<int64_t>(upper) - lower + 1;
  if (elements <= 0) return true;
  uint64_t count = static_cast<uint64_t>(elements);
  BYTE* block = allocateBlock(count);
  if (block == nullptr) return false;
  void* source = nullptr;
  if (FAILED(SafeArrayAccessData(array, &source))) {
    wipeAndFree(block, static_cast<size_t>(count));
    return false;
  }
  std::memcpy(block, source, static_cast<size_t>(count));
  if (FAILED(SafeArrayUnaccessData(array))) {
    wipeAndFree(block, static_cast<size_t>(count));
    return false;
  }
  adopt(block, static_cast<DWORD>(count));
  return true;
}

bool CBlob::isEqual(const CBlob& other) const {
  if (m_size != other.m_size) return false;
  return m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0;
}

bool CBlob::isCompressed() const {
  return m_size >= BLOB_COMPRESSED_HEADER_SIZE && std::memcmp(m_data, BLOB_COMPRESSED_MARK, 4) == 0;
}

int CBlob::compress(int level) {
  if (m_size == 0) {
    log("CBlob::compress", LOG_ERROR, L"No data to compress");
    return da_result::kGeneralFailure;
  }
  const PlinthorZlib& zlib = plinthor();
  if (!zlib.loaded) {
    log("CBlob::compress", LOG_ERROR, L"Failed to compress data");
    return da_result::kGeneralFailure;
  }
  // zlib's own worst case, so that incompressible data always fits.
  uint64_t bound = BLOB_COMPRESSED_HEADER_SIZE + static_cast<uint64_t>(zlib.compressBound(m_size));
  BYTE* work = allocateBlock(bound);
  if (work == nullptr) {
    log("CBlob::compress", LOG_ERROR, L"Failed to alloc mem");
    return da_result::kGeneralFailure;
  }
  std::memcpy(work, BLOB_COMPRESSED_MARK, 4);
  writeLittleEndian32(work + 4, m_size);
  uLongf streamLength = static_cast<uLongf>(bound - BLOB_COMPRESSED_HEADER_SIZE);
  if (!deflateKept(zlib, m_data, m_size, work + BLOB_COMPRESSED_HEADER_SIZE, &streamLength, level)) {
    log("CBlob::compress", LOG_ERROR, L"Failed to compress data");
    wipeAndFree(work, static_cast<size_t>(bound));
    return da_result::kGeneralFailure;
  }
  // A fresh block of the final size rather than realloc, which may move the
  // bytes and free the old block without wiping it.
  uint64_t finalSize = BLOB_COMPRESSED_HEADER_SIZE + static_cast<uint64_t>(streamLength);
  BYTE* result = allocateBlock(finalSize);
  if (result == nullptr) {
    log("CBlob::compress", LOG_ERROR, L"Failed to realloc mem");
    wipeAndFree(work, static_cast<size_t>(bound));
    return da_result::kGeneralFailure;
  }
  std::memcpy(result, work, static_cast<size_t>(finalSize));
  wipeAndFree(work, static_cast<size_t>(bound));
  adopt(result, static_cast<DWORD>(finalSize));
  return 0;
}

int CBlob::decompress() {
  if (m_size == 0) {
    log("CBlob::decompress", LOG_ERROR, L"No data to decompress");
    return da_result::kGeneralFailure;
  }
  if (!isCompressed()) {
    log("CBlob::decompress", LOG_DEBUG, L"Data not compressed");
    return 0;
  }
  const PlinthorZlib& zlib = plinthor();
  const DWORD recorded = readLittleEndian32(m_data + 4);
  const DWORD streamLength = m_size - BLOB_COMPRESSED_HEADER_SIZE;
  if (!zlib.loaded || recorded > largestInflatedSize(streamLength)) {
    log("CBlob::decompress", LOG_ERROR, L"Failed to decompress");
    return da_result::kGeneralFailure;
  }

  // The output grows with what the stream really yields, up to the recorded
  // size, so a header that lies costs no more memory than the data it carries.
  z_stream stream{};
  stream.next_in = m_data + BLOB_COMPRESSED_HEADER_SIZE;
  stream.avail_in = streamLength;
  if (zlib.inflateInit_(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
    log("CBlob::decompress", LOG_ERROR, L"Failed to decompress");
    return da_result::kGeneralFailure;
  }
  uint64_t capacity = std::min<uint64_t>(recorded, std::max<uint64_t>(64 * 1024, 4ull * streamLength));
  BYTE* out = nullptr;
  if (capacity != 0 && (out = allocateBlock(capacity)) == nullptr) {
    zlib.inflateEnd(&stream);
    log("CBlob::decompress", LOG_ERROR, L"Failed to alloc mem");
    return da_result::kGeneralFailure;
  }
  uint64_t produced = 0;
  bool ended = false;
  bool failed = false;
  BYTE overflow = 0;  // catches output beyond the recorded size
  while (!ended && !failed) {
    bool full = produced == capacity;
    if (full && capacity < recorded) {
      uint64_t grown = std::min<uint64_t>(recorded, capacity * 2);
      BYTE* bigger = allocateBlock(grown);
      if (bigger == nullptr) {
        wipeAndFree(out, static_cast<size_t>(capacity));
        zlib.inflateEnd(&stream);
        log("CBlob::decompress", LOG_ERROR, L"Failed to alloc mem");
        return da_result::kGeneralFailure;
      }
      if (produced != 0) std::memcpy(bigger, out, static_cast<size_t>(produced));
      wipeAndFree(out, static_cast<size_t>(capacity));
      out = bigger;
      capacity = grown;
      continue;
    }
    stream.next_out = full ? &overflow : out + produced;
    stream.avail_out = full ? 1 : static_cast<uInt>(capacity - produced);
    const uInt before = stream.avail_out;
    int rc = zlib.inflate(&stream, Z_NO_FLUSH);
    const uInt written = before - stream.avail_out;
    if (full && written != 0) {
      failed = true;  // more data than the header recorded
    } else {
      if (!full) produced += written;
      if (rc == Z_STREAM_END) ended = true;
      else if (rc != Z_OK) failed = true;  // corrupt, or truncated (Z_BUF_ERROR)
    }
  }
  zlib.inflateEnd(&stream);
  SecureZeroMemory(&overflow, 1);
  if (failed || produced != recorded) {
    wipeAndFree(out, static_cast<size_t>(capacity));
    log("CBlob::decompress", LOG_ERROR, L"Failed to decompress");
    return da_result::kGeneralFailure;
  }
  adopt(out, recorded);
  return 0;
}

DWORD CBlob::getBase64Size() const { return m_size / 3 * 4 + 8; }

char* CBlob::allocBase64Buffer() const { return new (std::nothrow) char[getBase64Size()]; }

int CBlob::toBase64(char* buffer) const {
  DWORD length = getBase64Size();
  return SUCCEEDED(g_Base64Encode(m_data, m_size, buffer, &length)) ? 0 : da_result::kGeneralFailure;
}

int CBlob::fromBase64(const char* text) {
  clear();
  if (text == nullptr) return da_result::kGeneralFailure;
  DWORD length = 0;
  if (!textLength(text, &length)) return da_result::kGeneralFailure;
  if (length == 0) return 0;
  uint64_t capacity = static_cast<uint64_t>(length) / 4 * 3 + 13;
  BYTE* block = allocateBlock(capacity);
  if (block == nullptr) return da_result::kGeneralFailure;
  DWORD decoded = static_cast<DWORD>(capacity);
  if (FAILED(g_Base64Decode(text, length, block, &decoded))) {
    wipeAndFree(block, static_cast<size_t>(capacity));
    return da_result::kGeneralFailure;
  }
  // Kept at exactly the decoded length, as every blob block is.
  if (decoded == 0) {
    wipeAndFree(block, static_cast<size_t>(capacity));
    return 0;
  }
  BYTE* exact = allocateBlock(decoded);
  if (exact == nullptr) {
    wipeAndFree(block, static_cast<size_t>(capacity));
    return da_result::kGeneralFailure;
  }
  std::memcpy(exact, block, decoded);
  wipeAndFree(block, static_cast<size_t>(capacity));
  adopt(exact, decoded);
  return 0;
}

int CBlob::read(const char* path, DWORD length) {
  clear();
  if (path == nullptr) return da_result::kGeneralFailure;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return da_result::kGeneralFailure;
  DWORD wanted = length;
  if (wanted == 0) {
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart > 0xFFFFFFFFll) {
      CloseHandle(file);
      log("CBlob::read", LOG_ERROR, L"Failed read data from file");
      return da_result::kGeneralFailure;
    }
    wanted = static_cast<DWORD>(fileSize.QuadPart);
    if (wanted == 0) {
      CloseHandle(file);
      return 0;
    }
  }
  BYTE* block = allocateBlock(wanted);
  DWORD done = 0;
  bool ok = block != nullptr;
  while (ok && done < wanted) {
    DWORD got = 0;
    if (!ReadFile(file, block + done, wanted - done, &got, nullptr) || got == 0) ok = false;
    done += got;
  }
  CloseHandle(file);
  if (!ok) {
    wipeAndFree(block, wanted);
    log("CBlob::read", LOG_ERROR, L"Failed read data from file");
    return da_result::kGeneralFailure;
  }
  adopt(block, wanted);
  return 0;
}

int CBlob::write(const char* path) const {
  if (path == nullptr) {
    log("CBlob::write", LOG_ERROR, L"Failed to open file");
    return da_result::kGeneralFailure;
  }
  // Written to a new file of a random name beside the target, flushed, then
  // renamed over it: a crash leaves either the old file or the new one, and a
  // link planted at the target or at a guessed name never redirects the write.
  bool created = false;
  DWORD error = hvda::platform::replaceFile(path, m_data, m_size, &created);
  if (!created) {
    log("CBlob::write", LOG_ERROR, L"Failed to open file");
    return da_result::kGeneralFailure;
  }
  if (error != ERROR_SUCCESS) {
    log("CBlob::write", LOG_ERROR, L"Failed write all data to file");
    return da_result::kGeneralFailure;
  }
  return 0;
}

void CBlob::scramble() { scrambleBytes(m_data, m_size); }

void CBlob::unscramble() { unscrambleBytes(m_data, m_size); }

// ---- free functions ------------------------------------------------------------------

HRESULT g_Base64Encode(const BYTE* input, DWORD inputLength, char* output, DWORD* outputLength) {
  return encodeBase64<char>(input, inputLength, output, outputLength, kAlphabet);
}

HRESULT g_Base64Encode(const BYTE* input, DWORD inputLength, wchar_t* output, DWORD* outputLength) {
  return encodeBase64<wchar_t>(input, inputLength, output, outputLength, kWideAlphabet);
}

HRESULT g_Base64Decode(const char* input, DWORD inputLength, BYTE* output, DWORD* outputLength) {
  if (output == nullptr || outputLength == nullptr || (input == nullptr && inputLength != 0)) return E_POINTER;
  DWORD digits = 0;
  while (digits < inputLength && input[digits] != '=') ++digits;
  if (digits % 4 == 1) return E_INVALIDARG;  // no byte count gives this many digits
  uint64_t decodedLength = static_cast<uint64_t>(digits) / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
  if (decodedLength > *outputLength) return E_INVALIDARG;
  DWORD group = 0;
  DWORD out = 0;
  for (DWORD i = 0; i < digits; ++i) {
    int value = alphabetIndex(static_cast<unsigned char>(input[i]));
    if (value < 0) return E_UNEXPECTED;
    group = (group << 6) | static_cast<DWORD>(value);
    if (i % 4 == 3) {
      output[out++] = static_cast<BYTE>(group >> 16);
      output[out++] = static_cast<BYTE>(group >> 8);
      output[out++] = static_cast<BYTE>(group);
      group = 0;
    }
  }
  switch (digits % 4) {
    case 2:
      output[out++] = static_cast<BYTE>(group >> 4);
      break;
    case 3:
      output[out++] = static_cast<BYTE>(group >> 10);
      output[out++] = static_cast<BYTE>(group >> 2);
      break;
    default:
      break;
  }
  SecureZeroMemory(&group, sizeof(group));
  *outputLength = out;
  return S_OK;
}

void scrambleBytes(BYTE* data, size_t size) {
  BYTE state = kForwardStart;
  for (size_t i = 0; i < size; ++i) data[i] = scrambleOne(data[i], i, &state, kForwardMultiplier, 0x5B);
  state = kBackwardStart;
  for (size_t i = size; i-- > 0;) data[i] = scrambleOne(data[i], i, &state, kBackwardMultiplier, 0xC6);
}

void unscrambleBytes(BYTE* data, size_t size) {
  BYTE state = kBackwardStart;
  for (size_t i = size; i-- > 0;) data[i] = unscrambleOne(data[i], i, &state, kBackwardMultiplier, 0xC6);
  state = kForwardStart;
  for (size_t i = 0; i < size; ++i) data[i] = unscrambleOne(data[i], i, &state, kForwardMultiplier, 0x5B);
}
