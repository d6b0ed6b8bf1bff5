// The agent's only way into the maker's crypto library (Ferrolith.dll): the
// binding of its function table, the process-wide lock every call into it takes,
// the buffers that pass to and from it (wiped when released), and the seeded
// random generator. Failures throw FerrolithException with fixed texts; the
// callers catch it at the boundary of their operation. Keys, salts and the
// values derived from them are never logged.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/maker/ferrolith.h"
#include "platform/win32.h"

class FerrolithException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one critical section around every call into the library, made on first
// use and never destroyed. Recursive, so a caller may hold it around wrapper
// calls that take it again.
CRITICAL_SECTION& cryptoLibraryLock();

class CryptoLibraryLock {
 public:
  CryptoLibraryLock() { EnterCriticalSection(&cryptoLibraryLock()); }
  ~CryptoLibraryLock() { LeaveCriticalSection(&cryptoLibraryLock()); }
  CryptoLibraryLock(const CryptoLibraryLock&) = delete;
  CryptoLibraryLock& operator=(const CryptoLibraryLock&) = delete;
};

// A length and a zero-initialised LocalAlloc buffer, overwritten with zeros and
// freed on destruction. The length may be cut below the allocation (to what the
// library wrote); the whole allocation is wiped.
class DataBlob {
 public:
  explicit DataBlob(DWORD size);
  DataBlob(const DataBlob& other);
  DataBlob(DataBlob&& other) noexcept;
  // A copy of the text including its terminating NUL.
  explicit DataBlob(const char* text);
  virtual ~DataBlob();
  DataBlob& operator=(const DataBlob&) = delete;

  BYTE* data() { return m_data; }
  const BYTE* data() const { return m_data; }
  DWORD length() const { return m_length; }
  DWORD capacity() const { return m_capacity; }
  // At most the capacity; larger lengths throw std::out_of_range.
  void setLength(DWORD length);
  // Each byte as "%02x", without separators.
  std::string toHex() const;

 private:
  BYTE* m_data;
  DWORD m_length;
  DWORD m_capacity;
};

// One 32-bit word (the blob's 4 bytes) with a second number beside it.
class NumberBlob : public DataBlob {
 public:
  explicit NumberBlob(DWORD number);
  DWORD word() const;
  DWORD number() const { return m_number; }
  // "%010u%u": the word, ten digits, then the number.
  std::string toText() const;

 private:
  DWORD m_number;
};

// Up to four 32-bit words read from 128 bytes of working space, with a word
// count; the words are the first bytes of the space, little-endian.
class KeyWordBlob : public DataBlob {
 public:
  static constexpr DWORD kWorkingSpace = 128;
  explicit KeyWordBlob(DWORD count);
  DWORD count() const { return m_count; }
  DWORD word(DWORD index) const;
  // The words as "%010u" each, joined; counts 1, 2 and 4 render that many words,
  // every other count three. A blob holding the text and its NUL, so the text
  // is wiped with it.
  DataBlob toText() const;

 private:
  DWORD m_count;
};

// The library bound into this object: its module and function table, with the
// allocator, release and entropy callbacks handed over at initialisation.
class CryptoLibrary {
 public:
  // Rounds of every key derivation.
  static constexpr DWORD kWorkFactor = 3333;

  // Binds and initialises: "Ferrolith library not found", "unable to get
  // Ferrolith function list", "Can't initialize Ferrolith library".
  CryptoLibrary();
  ~CryptoLibrary();
  CryptoLibrary(const CryptoLibrary&) = delete;
  CryptoLibrary& operator=(const CryptoLibrary&) = delete;

  const FERRO_FUNCTION_LIST& functions() const { return m_functions; }

  // An RSA key context: "unable to initialize Ferrolith library".
  void initKeyContext(FERRO_CONTEXT* context);
  void releaseKeyContext(FERRO_CONTEXT context) noexcept;

  // Fills the output blob from the key-word blob's decimal text (without its
  // NUL) and the salt: "Failed to init derive key: <code>".
  void deriveKey(DataBlob& output, const KeyWordBlob& input, const DataBlob& salt);
  // The same over the input blob's bytes.
  void deriveKey(DataBlob& output, const DataBlob& input, const DataBlob& salt);

  // "Failed to init HMAC key".
  void initHmacKey(FERRO_CONTEXT* context, const DataBlob& key);
  // One update with the challenge, then the result into the output blob, whose
  // length becomes the bytes written: "Failed to init update HMAC challenge".
  DWORD updateHmac(FERRO_CONTEXT context, const DataBlob& challenge, DataBlob& output);
  void releaseHmacContext(FERRO_CONTEXT context) noexcept;
  // The challenge and response sequence: init, update and finish, release.
  DWORD hmac(const DataBlob& key, const DataBlob& challenge, DataBlob& output);

  // The seed's first three 32-byte segments: "Failed to Init Entropy Buffer".
  void initEntropyBuffer(FERRO_CONTEXT* context, const DataBlob& seed);
  // "Failed to Add Entropy Buffer".
  void addEntropyBuffer(FERRO_CONTEXT context, const DataBlob& entropy);
  // Fills the whole output blob: "Failed to Generate random data".
  void generateRandom(FERRO_CONTEXT context, DataBlob& output);
  void releaseRandomContext(FERRO_CONTEXT context) noexcept;

  // True when the library accepts the record as a public key.
  bool checkKey(FERRO_CONTEXT context, const FERRO_RSA_KEY* key);
  // "unable to set rsa key to Ferrolith".
  void setRsaKey(FERRO_CONTEXT context, const FERRO_RSA_KEY* key);
  // The output blob's length in, the bytes written out (also its new length):
  // "unable to encrypt data".
  DWORD encrypt(FERRO_CONTEXT context, const DataBlob& input, DataBlob& output);

 private:
  HMODULE m_module = nullptr;
  FERRO_FUNCTION_LIST m_functions{};
};

// The library's generator seeded from Windows: a verification context of the
// full RSA provider fills 256 bytes ("Failed to get entropy from windows",
// "Failed to generate crypt context buffer"); the first 96 seed the generator in
// three segments, then all 256 are added as entropy.
class RandomGenerator {
 public:
  explicit RandomGenerator(CryptoLibrary& library);
  ~RandomGenerator();
  RandomGenerator(const RandomGenerator&) = delete;
  RandomGenerator& operator=(const RandomGenerator&) = delete;

  // One call of the library's generator, filling the whole blob.
  void generate(DataBlob& output);

 private:
  CryptoLibrary& m_library;
  FERRO_CONTEXT m_context = 0;
};
