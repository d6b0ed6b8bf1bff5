#include "common/crypto_library.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// Zeros that the compiler cannot drop.
void wipe(void* block, size_t bytes) {
  volatile BYTE* p = static_cast<volatile BYTE*>(block);
  while (bytes-- > 0) *p++ = 0;
}

// ---- callbacks handed to the library ------------------------------------------
void* WINAPI libraryAllocate(DWORD bytes) { return LocalAlloc(LPTR, bytes); }

// The library's blocks may hold key material: wiped before they go back.
void WINAPI libraryRelease(void* block) {
  if (block == nullptr) return;
  wipe(block, LocalSize(block));
  LocalFree(block);
}

uint64_t timeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
#endif
}

void WINAPI libraryEntropy(DWORD state[2]) {
  uint64_t counter = timeStampCounter();
  state[0] ^= static_cast<DWORD>(counter);
  state[1] += static_cast<DWORD>(counter >> 32);
}

[[noreturn]] void raise(const char* text) { throw FerrolithException(text); }

DWORD readWord(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
         static_cast<DWORD>(bytes[3]) << 24;
}

}  // namespace

CRITICAL_SECTION& cryptoLibraryLock() {
  static CRITICAL_SECTION* section = [] {
    auto* created = new CRITICAL_SECTION;
    InitializeCriticalSection(created);
    return created;
  }();
  return *section;
}

// ---- data blobs -------------------------------------------------------------------
DataBlob::DataBlob(DWORD size) : m_data(nullptr), m_length(size), m_capacity(size) {
  // A block even for size 0, so data() is never null.
  m_data = static_cast<BYTE*>(LocalAlloc(LPTR, size == 0 ? 1 : size));
  if (m_data == nullptr) raise("Failed to allocate data blob memory");
}

DataBlob::DataBlob(const DataBlob& other) : DataBlob(other.m_capacity) {
  std::memcpy(m_data, other.m_data, other.m_capacity);
  m_length = other.m_length;
}

DataBlob::DataBlob(DataBlob&& other) noexcept
    : m_data(other.m_data), m_length(other.m_length), m_capacity(other.m_capacity) {
  other.m_data = nullptr;
  other.m_length = 0;
  other.m_capacity = 0;
}

DataBlob::DataBlob(const char* text) : DataBlob(static_cast<DWORD>(std::strlen(text) + 1)) {
  std::memcpy(m_data, text, m_capacity);
}

DataBlob::~DataBlob() {
  if (m_data == nullptr) return;
  wipe(m_data, m_capacity == 0 ? 1 : m_capacity);
  LocalFree(m_data);
}

void DataBlob::setLength(DWORD length) {
  if (length > m_capacity) throw std::out_of_range("data blob length beyond its allocation");
  m_length = length;
}

std::string DataBlob::toHex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(m_length) * 2);
  for (DWORD i = 0; i < m_length; ++i) {
    out.push_back(kDigits[m_data[i] >> 4]);
    out.push_back(kDigits[m_data[i] & 0x0F]);
  }
  return out;
}

NumberBlob::NumberBlob(DWORD number) : DataBlob(static_cast<DWORD>(sizeof(DWORD))), m_number(number) {}

DWORD NumberBlob::word() const { return readWord(data()); }

std::string NumberBlob::toText() const {
  char text[32] = {0};
  std::snprintf(text, sizeof(text), "%010u%u", word(), m_number);
  return text;
}

KeyWordBlob::KeyWordBlob(DWORD count) : DataBlob(kWorkingSpace), m_count(count) {}

DWORD KeyWordBlob::word(DWORD index) const {
  if (index >= 4) throw std::out_of_range("key-word index beyond four words");
  return readWord(data() + index * sizeof(DWORD));
}

DataBlob KeyWordBlob::toText() const {
  DWORD words = (m_count == 1 || m_count == 2 || m_count == 4) ? m_count : 3;
  DataBlob text(words * 10 + 1);
  for (DWORD i = 0; i < words; ++i) {
    // Eleven bytes: ten digits and the NUL that the next word overwrites.
    std::snprintf(reinterpret_cast<char*>(text.data()) + i * 10, 11, "%010u", word(i));
  }
  return text;
}

// ---- the library -----------------------------------------------------------------
CryptoLibrary::CryptoLibrary() {
  m_module = LoadLibraryW(L"Ferrolith.dll");
  if (m_module == nullptr) raise("Ferrolith library not found");
  auto getFunctionList = reinterpret_cast<FERRO_GET_FUNCTION_LIST>(GetProcAddress(m_module, "cryptGetFunctionList"));
  if (getFunctionList == nullptr) {
    FreeLibrary(m_module);
    raise("Ferrolith library not found");
  }
  const char* failure = nullptr;
  {
    CryptoLibraryLock lock;
    if (getFunctionList(&m_functions) != 0 || m_functions.initialize == nullptr) {
      failure = "unable to get Ferrolith function list";
    } else if (m_functions.initialize(libraryAllocate, libraryRelease, libraryEntropy) != 0) {
      failure = "Can't initialize Ferrolith library";
    }
  }
  if (failure != nullptr) {
    FreeLibrary(m_module);
    raise(failure);
  }
}

CryptoLibrary::~CryptoLibrary() { FreeLibrary(m_module); }

void CryptoLibrary::initKeyContext(FERRO_CONTEXT* context) {
  CryptoLibraryLock lock;
  if (m_functions.contextInit(context, FERRO_ALG_RSA) != 0) raise("unable to initialize Ferrolith library");
}

void CryptoLibrary::releaseKeyContext(FERRO_CONTEXT context) noexcept {
  CryptoLibraryLock lock;
  m_functions.contextRelease(context);
}

void CryptoLibrary::deriveKey(DataBlob& output, const KeyWordBlob& input, const DataBlob& salt) {
  DataBlob text = input.toText();
  // The text without its NUL.
  text.setLength(text.length() - 1);
  deriveKey(output, text, salt);
}

void CryptoLibrary::deriveKey(DataBlob& output, const DataBlob& input, const DataBlob& salt) {
  int result;
  {
    CryptoLibraryLock lock;
    result = m_functions.deriveKey(FERRO_ALG_DERIVE, output.data(), output.length(), input.data(), input.length(),
                                   salt.data(), salt.length(), kWorkFactor);
  }
  if (result != 0) {
    static const char kText[] = "Failed to init derive key";
    char text[64];
    int written = std::snprintf(text, sizeof(text), "%s: %d", kText, result);
    if (written <= 0 || static_cast<size_t>(written) >= sizeof(text)) raise(kText);
    raise(text);
  }
}

void CryptoLibrary::initHmacKey(FERRO_CONTEXT* context, const DataBlob& key) {
  CryptoLibraryLock lock;
  if (m_functions.hmacInit(context, FERRO_ALG_HMAC, key.data(), key.length()) != 0) raise("Failed to init HMAC key");
}

DWORD CryptoLibrary::updateHmac(FERRO_CONTEXT context, const DataBlob& challenge, DataBlob& output) {
  DWORD written = output.length();
  {
    CryptoLibraryLock lock;
    if (m_functions.hmacUpdate(context, challenge.data(), challenge.length()) != 0 ||
        m_functions.hmacFinal(context, output.data(), &written) != 0) {
      raise("Failed to init update HMAC challenge");
    }
  }
  output.setLength(written);
  return written;
}

void CryptoLibrary::releaseHmacContext(FERRO_CONTEXT context) noexcept {
  CryptoLibraryLock lock;
  m_functions.contextRelease(context);
}

DWORD CryptoLibrary::hmac(const DataBlob& key, const DataBlob& challenge, DataBlob& output) {
  FERRO_CONTEXT context = 0;
  initHmacKey(&context, key);
  try {
    DWORD written = updateHmac(context, challenge, output);
    releaseHmacContext(context);
    return written;
  } catch (...) {
    releaseHmacContext(context);
    throw;
  }
}

void CryptoLibrary::initEntropyBuffer(FERRO_CONTEXT* context, const DataBlob& seed) {
  if (seed.length() < 3 * FERRO_ENTROPY_SEGMENT) raise("Failed to Init Entropy Buffer");
  const BYTE* bytes = seed.data();
  CryptoLibraryLock lock;
  if (m_functions.randomInit(context, FERRO_ALG_RANDOM, bytes, bytes + FERRO_ENTROPY_SEGMENT,
                             bytes + 2 * FERRO_ENTROPY_SEGMENT, FERRO_ENTROPY_SEGMENT) != 0) {
    raise("Failed to Init Entropy Buffer");
  }
}

void CryptoLibrary::addEntropyBuffer(FERRO_CONTEXT context, const DataBlob& entropy) {
  CryptoLibraryLock lock;
  if (m_functions.randomAddEntropy(context, entropy.data(), entropy.length()) != 0) {
    raise("Failed to Add Entropy Buffer");
  }
}

void CryptoLibrary::generateRandom(FERRO_CONTEXT context, DataBlob& output) {
  CryptoLibraryLock lock;
  if (m_functions.randomGenerate(context, output.data(), output.length()) != 0) raise("Failed to Generate random data");
}

void CryptoLibrary::releaseRandomContext(FERRO_CONTEXT context) noexcept {
  CryptoLibraryLock lock;
  m_functions.contextRelease(context);
}

bool CryptoLibrary::checkKey(FERRO_CONTEXT context, const FERRO_RSA_KEY* key) {
  CryptoLibraryLock lock;
  return m_functions.rsaCheckKey(context, key) == 0;
}

void CryptoLibrary::setRsaKey(FERRO_CONTEXT context, const FERRO_RSA_KEY* key) {
  CryptoLibraryLock lock;
  if (m_functions.rsaSetPublicKey(context, key) != 0) raise("unable to set rsa key to Ferrolith");
}

DWORD CryptoLibrary::encrypt(FERRO_CONTEXT context, const DataBlob& input, DataBlob& output) {
  DWORD written = output.length();
  {
    CryptoLibraryLock lock;
    if (m_functions.rsaEncrypt(context, input.data(), input.length(), output.data(), &written) != 0) {
      raise("unable to encrypt data");
    }
  }
  output.setLength(written);
  return written;
}

// ---- the seeded generator ----------------------------------------------------------
RandomGenerator::RandomGenerator(CryptoLibrary& library) : m_library(library) {
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    raise("Failed to get entropy from windows");
  }
  try {
    DataBlob entropy(256);
    if (!CryptGenRandom(provider, entropy.length(), entropy.data())) raise("Failed to generate crypt context buffer");
    m_library.initEntropyBuffer(&m_context, entropy);
    try {
      m_library.addEntropyBuffer(m_context, entropy);
    } catch (...) {
      m_library.releaseRandomContext(m_context);
      m_context = 0;
      throw;
    }
  } catch (...) {
    CryptReleaseContext(provider, 0);
    throw;
  }
  // Windows' entropy is needed only for the seed.
  CryptReleaseContext(provider, 0);
}

RandomGenerator::~RandomGenerator() {
  if (m_context != 0) m_library.releaseRandomContext(m_context);
}

void RandomGenerator::generate(DataBlob& output) { m_library.generateRandom(m_context, output); }
