#include "common/crypto_library.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string python(const std::string& program, const std::vector<std::string>& hexArgs) {
  std::string command = "python3 -c \"" + program + "\"";
  for (const auto& arg : hexArgs) command += " '" + arg + "'";
  std::string out;
  EXPECT_EQ(0, hvda::test::runCommand(command, &out)) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string pythonPbkdf2(const std::string& inputHex, const std::string& saltHex, unsigned length) {
  return python("import hashlib,sys; print(hashlib.pbkdf2_hmac('sha256', bytes.fromhex(sys.argv[1]), "
                "bytes.fromhex(sys.argv[2]), 3333, " +
                    std::to_string(length) + ").hex())",
                {inputHex, saltHex});
}

std::string pythonHmac(const std::string& keyHex, const std::string& dataHex) {
  return python("import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), "
                "hashlib.sha256).hexdigest())",
                {keyHex, dataHex});
}

DataBlob blobOf(const std::string& bytes) {
  DataBlob blob(static_cast<DWORD>(bytes.size()));
  if (!bytes.empty()) std::memcpy(blob.data(), bytes.data(), bytes.size());
  return blob;
}

void putWord(DataBlob& blob, DWORD index, DWORD value) {
  for (int i = 0; i < 4; ++i) blob.data()[index * 4 + i] = static_cast<BYTE>(value >> (8 * i));
}

template <typename F>
std::string thrownText(F&& operation) {
  try {
    operation();
  } catch (const FerrolithException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// ---- a Ferrolith.dll in front of the real one, for failures and the lock -----
FERRO_FUNCTION_LIST g_real{};
FERRO_GET_FUNCTION_LIST g_realGetList = nullptr;
std::atomic<int> g_callsWithoutLock{0};
std::atomic<int> g_calls{0};
int g_getListResult = 0;
int g_initializeResult = 0;
FERRO_FUNCTION_LIST g_served{};

bool lockHeldByCaller() {
  CRITICAL_SECTION& section = cryptoLibraryLock();
  if (!TryEnterCriticalSection(&section)) return false;
  // Entered again by its owner: the count is above one.
  bool held = section.RecursionCount > 1;
  LeaveCriticalSection(&section);
  return held;
}

template <auto Member, typename F>
struct Checked;
template <auto Member, typename... A>
struct Checked<Member, int(WINAPI*)(A...)> {
  static int WINAPI call(A... args) {
    ++g_calls;
    if (!lockHeldByCaller()) ++g_callsWithoutLock;
    return (g_real.*Member)(args...);
  }
};

template <typename F>
struct Failing;
template <typename... A>
struct Failing<int(WINAPI*)(A...)> {
  static int WINAPI call(A...) { return -42; }
};

int WINAPI checkedInitialize(FERRO_ALLOCATE allocate, FERRO_RELEASE release, FERRO_ENTROPY entropy) {
  ++g_calls;
  if (!lockHeldByCaller()) ++g_callsWithoutLock;
  if (g_initializeResult != 0) return g_initializeResult;
  return g_real.initialize(allocate, release, entropy);
}

int WINAPI frontGetFunctionList(FERRO_FUNCTION_LIST* list) {
  ++g_calls;
  if (!lockHeldByCaller()) ++g_callsWithoutLock;
  if (g_getListResult != 0) return g_getListResult;
  *list = g_served;
  return 0;
}

#define HVDA_CHECKED(field) \
  g_served.field = &Checked<&FERRO_FUNCTION_LIST::field, decltype(g_served.field)>::call

class FrontLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE module = LoadLibraryW(L"Ferrolith.dll");
    ASSERT_NE(nullptr, module);
    g_realGetList = reinterpret_cast<FERRO_GET_FUNCTION_LIST>(GetProcAddress(module, "cryptGetFunctionList"));
    ASSERT_NE(nullptr, g_realGetList);
    ASSERT_EQ(0, g_realGetList(&g_real));
    FreeLibrary(module);
    g_served = g_real;
    g_served.initialize = checkedInitialize;
    HVDA_CHECKED(contextInit);
    HVDA_CHECKED(contextRelease);
    HVDA_CHECKED(deriveKey);
    HVDA_CHECKED(hmacInit);
    HVDA_CHECKED(hmacUpdate);
    HVDA_CHECKED(hmacFinal);
    HVDA_CHECKED(randomInit);
    HVDA_CHECKED(randomAddEntropy);
    HVDA_CHECKED(randomGenerate);
    HVDA_CHECKED(rsaCheckKey);
    HVDA_CHECKED(rsaSetPublicKey);
    HVDA_CHECKED(rsaEncrypt);
    hvda::platform::registerStandIn(L"Ferrolith.dll",
                                    {{"cryptGetFunctionList", HVDA_EXPORT(frontGetFunctionList)}});
  }
  void TearDown() override {
    hvda::platform::registerStandIn(L"Ferrolith.dll", {{"cryptGetFunctionList", HVDA_EXPORT(*g_realGetList)}});
    g_getListResult = 0;
    g_initializeResult = 0;
    g_calls = 0;
    g_callsWithoutLock = 0;
  }
};

}  // namespace

TEST(DataBlob, SizesTextsAndHex) {
  DataBlob empty(0u);
  EXPECT_EQ(0u, empty.length());
  EXPECT_EQ("", empty.toHex());

  DataBlob zeroed(8);
  EXPECT_EQ("0000000000000000", zeroed.toHex());

  DataBlob two(2);
  two.data()[0] = 0x0A;
  two.data()[1] = 0xFF;
  EXPECT_EQ("0aff", two.toHex());
  DataBlob copy(two);
  EXPECT_EQ("0aff", copy.toHex());
  copy.setLength(1);
  EXPECT_EQ("0a", copy.toHex());
  EXPECT_THROW(copy.setLength(3), std::out_of_range);

  DataBlob text("abc");
  EXPECT_EQ(4u, text.length());
  EXPECT_EQ("61626300", text.toHex());
}

TEST(DataBlob, NumberAndKeyWordRendering) {
  NumberBlob challenge(3);
  putWord(challenge, 0, 7);
  EXPECT_EQ("00000000073", challenge.toText());
  putWord(challenge, 0, 4294967295u);
  EXPECT_EQ("42949672953", challenge.toText());
  EXPECT_EQ(4294967295u, challenge.word());

  struct Case {
    DWORD count;
    const char* text;
  } cases[] = {
      {1, "0000000007"},
      {2, "00000000070000000258"},
      {3, "000000000700000002580000065536"},
      {4, "0000000007000000025800000655364294967295"},
      {0, "000000000700000002580000065536"},
      {5, "000000000700000002580000065536"},
      {128, "000000000700000002580000065536"},
  };
  for (const auto& c : cases) {
    KeyWordBlob words(c.count);
    EXPECT_EQ(KeyWordBlob::kWorkingSpace, words.length());
    putWord(words, 0, 7);
    putWord(words, 1, 258);
    putWord(words, 2, 65536);
    putWord(words, 3, 4294967295u);
    DataBlob text = words.toText();
    EXPECT_EQ(std::string(c.text), reinterpret_cast<const char*>(text.data())) << c.count;
    EXPECT_EQ(std::strlen(c.text) + 1, text.length()) << c.count;
  }
}

TEST(CryptoLibrary, KeyDerivationEqualsPythonHashlib) {
  CryptoLibrary library;
  struct Case {
    const char* name;
    std::string input;
    std::string salt;
    DWORD length;
  } cases[] = {
      {"response text and seed", "0000000007000000025800000655364294967295", std::string("\x01\x02\xfe\xff", 4) + std::string(12, '\x5a'), 32},
      {"empty salt", "secret", "", 32},
      {"empty input", "", "salt", 32},
      {"long output", "pass", "NaCl", 80},
      {"binary input", std::string("\x00\x80\xff\n", 4), std::string(16, '\0'), 16},
  };
  for (const auto& c : cases) {
    DataBlob output(c.length);
    library.deriveKey(output, blobOf(c.input), blobOf(c.salt));
    EXPECT_EQ(pythonPbkdf2(hexOf(c.input), hexOf(c.salt), c.length), output.toHex()) << c.name;
  }

  // The key-word form derives from its decimal text without the NUL.
  KeyWordBlob words(2);
  putWord(words, 0, 1);
  putWord(words, 1, 4000000000u);
  DataBlob salt = blobOf("0123456789abcdef");
  DataBlob output(32);
  library.deriveKey(output, words, salt);
  EXPECT_EQ(pythonPbkdf2(hexOf("00000000014000000000"), hexOf("0123456789abcdef"), 32), output.toHex());
}

// The library takes its input length as a DWORD; a length past the int range
// OpenSSL works in must not be read as another input. 0xFFFFFFFF would be -1
// there, "the text up to its first NUL". The input is a real mapping of that
// many bytes, "abc" then zeros, touched only where it is written.
TEST(CryptoLibrary, DerivationInputPastTheIntRangeIsRefused) {
  CryptoLibrary library;
  const size_t span = 0xFFFFFFFFull;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, mapped);
  BYTE* input = static_cast<BYTE*>(mapped);
  std::memcpy(input, "abc", 3);
  const BYTE salt[4] = {1, 2, 3, 4};
  for (DWORD length : {0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(length);
    BYTE output[32] = {0};
    EXPECT_EQ(FERRO_E_LENGTH, library.functions().deriveKey(FERRO_ALG_DERIVE, output, sizeof(output), input, length,
                                                            salt, sizeof(salt), 1));
    EXPECT_EQ(std::string(sizeof(output), '\0'), std::string(reinterpret_cast<char*>(output), sizeof(output)));
  }
  munmap(mapped, span);
}

TEST(CryptoLibrary, HmacEqualsPythonHashlib) {
  CryptoLibrary library;
  struct Case {
    const char* name;
    std::string key;
    std::string data;
  } cases[] = {
      {"secret and challenge with its NUL", std::string(32, '\x11'), std::string("12345678903", 12)},
      {"key longer than a block", std::string(100, '\x42'), "data"},
      {"empty data", "k", ""},
      {"empty key", "", "message"},
  };
  for (const auto& c : cases) {
    KeyWordBlob output(4);
    DWORD written = library.hmac(blobOf(c.key), blobOf(c.data), output);
    EXPECT_EQ(32u, written) << c.name;
    EXPECT_EQ(32u, output.length()) << c.name;
    EXPECT_EQ(pythonHmac(hexOf(c.key), hexOf(c.data)), output.toHex()) << c.name;
  }

  // An output blob too small for the MAC is the update's failure.
  DataBlob small(16);
  EXPECT_EQ("Failed to init update HMAC challenge",
            thrownText([&] { library.hmac(blobOf("key"), blobOf("data"), small); }));
}

// The agent core's sequence: a random secret and challenge, the response as the
// HMAC of the challenge text with its NUL, its words as text, and the salted
// hash of that text. Each step checked against hashlib.
TEST(CryptoLibrary, ChallengeResponseSequence) {
  CryptoLibrary library;
  RandomGenerator random(library);
  DataBlob secret(32);
  random.generate(secret);
  NumberBlob challenge(3);
  random.generate(challenge);
  std::string challengeText = challenge.toText();
  ASSERT_EQ(11u, challengeText.size());
  DataBlob challengeBlob(challengeText.c_str());

  KeyWordBlob response(3);
  library.hmac(secret, challengeBlob, response);
  std::string mac = pythonHmac(secret.toHex(), hexOf(challengeText + std::string(1, '\0')));
  ASSERT_EQ(mac, response.toHex());

  DataBlob seed(16);
  random.generate(seed);
  DataBlob hash(32);
  library.deriveKey(hash, response, seed);
  DataBlob responseText = response.toText();
  std::string text(reinterpret_cast<const char*>(responseText.data()));
  ASSERT_EQ(30u, text.size());
  EXPECT_EQ(pythonPbkdf2(hexOf(text), seed.toHex(), 32), hash.toHex());
}

TEST(RandomGenerator, DrawsDifferentDataAndFailsWithWindowsTexts) {
  CryptoLibrary library;
  {
    RandomGenerator random(library);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      DataBlob out(32);
      random.generate(out);
      seen.insert(out.toHex());
    }
    EXPECT_EQ(20u, seen.size());
    DataBlob none(0u);
    random.generate(none);
  }

  struct Case {
    const char* function;
    const char* text;
  } cases[] = {
      {"CryptAcquireContextW", "Failed to get entropy from windows"},
      {"CryptGenRandom", "Failed to generate crypt context buffer"},
  };
  for (const auto& c : cases) {
    hvda::platform::setCryptCallFailure(c.function, static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(c.text, thrownText([&] { RandomGenerator random(library); })) << c.function;
    hvda::platform::setCryptCallFailure(c.function, 0);
  }
  RandomGenerator again(library);
}

TEST_F(FrontLibrary, BindingFailuresHaveTheirTexts) {
  hvda::platform::setExportAbsent(L"Ferrolith.dll", "cryptGetFunctionList", true);
  EXPECT_EQ("Ferrolith library not found", thrownText([] { CryptoLibrary library; }));
  // Nothing of the library was called.
  EXPECT_EQ(0, g_calls.load());
  hvda::platform::setExportAbsent(L"Ferrolith.dll", "cryptGetFunctionList", false);

  hvda::platform::setStandInAbsent(L"Ferrolith.dll", true);
  EXPECT_EQ("Ferrolith library not found", thrownText([] { CryptoLibrary library; }));
  hvda::platform::setStandInAbsent(L"Ferrolith.dll", false);

  g_getListResult = -1;
  EXPECT_EQ("unable to get Ferrolith function list", thrownText([] { CryptoLibrary library; }));
  g_getListResult = 0;
  g_initializeResult = -1;
  EXPECT_EQ("Can't initialize Ferrolith library", thrownText([] { CryptoLibrary library; }));
  g_initializeResult = 0;
  CryptoLibrary library;
}

TEST_F(FrontLibrary, EveryOperationFailureHasItsText) {
  struct Case {
    const char* name;
    std::function<void()> fail;  // makes one entry of the table fail
    std::function<void(CryptoLibrary&)> operation;
    const char* text;
  } cases[] = {
      {"key context", [] { g_served.contextInit = &Failing<decltype(g_served.contextInit)>::call; },
       [](CryptoLibrary& l) {
         FERRO_CONTEXT c = 0;
         l.initKeyContext(&c);
       },
       "unable to initialize Ferrolith library"},
      {"derive", [] { g_served.deriveKey = &Failing<decltype(g_served.deriveKey)>::call; },
       [](CryptoLibrary& l) {
         DataBlob out(32);
         l.deriveKey(out, KeyWordBlob(1), DataBlob(16));
       },
       "Failed to init derive key: -42"},
      {"hmac key", [] { g_served.hmacInit = &Failing<decltype(g_served.hmacInit)>::call; },
       [](CryptoLibrary& l) {
         DataBlob out(32);
         l.hmac(DataBlob(32), DataBlob("1"), out);
       },
       "Failed to init HMAC key"},
      {"hmac update", [] { g_served.hmacUpdate = &Failing<decltype(g_served.hmacUpdate)>::call; },
       [](CryptoLibrary& l) {
         DataBlob out(32);
         l.hmac(DataBlob(32), DataBlob("1"), out);
       },
       "Failed to init update HMAC challenge"},
      {"hmac final", [] { g_served.hmacFinal = &Failing<decltype(g_served.hmacFinal)>::call; },
       [](CryptoLibrary& l) {
         DataBlob out(32);
         l.hmac(DataBlob(32), DataBlob("1"), out);
       },
       "Failed to init update HMAC challenge"},
      {"entropy init", [] { g_served.randomInit = &Failing<decltype(g_served.randomInit)>::call; },
       [](CryptoLibrary& l) { RandomGenerator r(l); }, "Failed to Init Entropy Buffer"},
      {"entropy add", [] { g_served.randomAddEntropy = &Failing<decltype(g_served.randomAddEntropy)>::call; },
       [](CryptoLibrary& l) { RandomGenerator r(l); }, "Failed to Add Entropy Buffer"},
      {"generate", [] { g_served.randomGenerate = &Failing<decltype(g_served.randomGenerate)>::call; },
       [](CryptoLibrary& l) {
         RandomGenerator r(l);
         DataBlob out(4);
         r.generate(out);
       },
       "Failed to Generate random data"},
      {"set key", [] { g_served.rsaSetPublicKey = &Failing<decltype(g_served.rsaSetPublicKey)>::call; },
       [](CryptoLibrary& l) {
         FERRO_CONTEXT c = 0;
         l.initKeyContext(&c);
         FERRO_RSA_KEY key{};
         try {
           l.setRsaKey(c, &key);
         } catch (...) {
           l.releaseKeyContext(c);
           throw;
         }
       },
       "unable to set rsa key to Ferrolith"},
      {"encrypt", [] { g_served.rsaEncrypt = &Failing<decltype(g_served.rsaEncrypt)>::call; },
       [](CryptoLibrary& l) {
         FERRO_CONTEXT c = 0;
         l.initKeyContext(&c);
         DataBlob out(256);
         try {
           l.encrypt(c, DataBlob(32), out);
         } catch (...) {
           l.releaseKeyContext(c);
           throw;
         }
       },
       "unable to encrypt data"},
  };
  for (const auto& c : cases) {
    FERRO_FUNCTION_LIST saved = g_served;
    c.fail();
    {
      CryptoLibrary library;
      EXPECT_EQ(c.text, thrownText([&] { c.operation(library); })) << c.name;
    }
    g_served = saved;
    // Left on every failure path.
    EXPECT_EQ(0, cryptoLibraryLock().RecursionCount) << c.name;
  }
  EXPECT_EQ(0, g_callsWithoutLock.load());
}

TEST_F(FrontLibrary, CheckKeyAnswersTheLibrary) {
  CryptoLibrary library;
  FERRO_CONTEXT context = 0;
  library.initKeyContext(&context);
  FERRO_RSA_KEY key{};
  EXPECT_FALSE(library.checkKey(context, &key));
  key.kind = FERRO_RSA_KIND_PUBLIC;
  key.modulusBits = 1024;
  key.modulus[0] = 0xC0;
  key.modulus[127] = 0x01;
  key.exponentBits = 32;
  key.exponent[1] = 1;
  key.exponent[3] = 1;
  EXPECT_TRUE(library.checkKey(context, &key));
  library.releaseKeyContext(context);
  EXPECT_EQ(0, g_callsWithoutLock.load());
}

// Many threads binding the library and running its operations at once; every
// call reaches the library under the one lock and each result is right.
TEST_F(FrontLibrary, ManyThreadsAtOnce) {
  std::string expectedMac = pythonHmac(hexOf(std::string(32, '\x07')), hexOf(std::string("challenge", 10)));
  std::string expectedHash = pythonPbkdf2(hexOf("0000000001"), hexOf(std::string(16, '\x09')), 32);
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        CryptoLibrary library;
        RandomGenerator random(library);
        DataBlob key(32);
        std::memset(key.data(), 7, 32);
        for (int i = 0; i < 10; ++i) {
          DataBlob out(32);
          random.generate(out);
          DataBlob mac(32);
          library.hmac(key, DataBlob("challenge"), mac);
          if (mac.toHex() != expectedMac) ++wrong;
          KeyWordBlob words(1);
          putWord(words, 0, 1);
          DataBlob salt(16);
          std::memset(salt.data(), 9, 16);
          DataBlob hash(32);
          library.deriveKey(hash, words, salt);
          if (hash.toHex() != expectedHash) ++wrong;
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(g_calls.load(), 8 * 10 * 5);
  EXPECT_EQ(0, g_callsWithoutLock.load());
}
