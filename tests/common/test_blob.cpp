#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "blob_test_util.h"
#include "common/blob.h"
#include "common/serialized_message.h"
#include "fakes/fake_comm.h"

using blobtest::fromHex;
using blobtest::python;
using blobtest::randomBytes;
using blobtest::toHex;

namespace {

std::string bytesOf(const CBlob& blob) {
  return blob.getSize() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
}

CBlob blobOf(const std::string& bytes) {
  CBlob blob;
  EXPECT_EQ(0, blob.assign(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
  return blob;
}

std::string header(DWORD size) {
  std::string h = "!KVQ";
  for (int i = 0; i < 4; ++i) h += static_cast<char>(size >> (8 * i));
  return h;
}

// Blocks handed back to the heap, each checked to be all zeros.
std::vector<size_t> g_released;
bool g_allReleasedZero = true;
void recordRelease(const void* block, size_t bytes) {
  const BYTE* p = static_cast<const BYTE*>(block);
  if (std::any_of(p, p + bytes, [](BYTE b) { return b != 0; })) g_allReleasedZero = false;
  g_released.push_back(bytes);
}

size_t g_largestAllocation = 0;
void recordAllocation(size_t bytes) { g_largestAllocation = std::max(g_largestAllocation, bytes); }

}  // namespace

// ---- ownership --------------------------------------------------------------------

TEST(Blob, CopyAssignAppendAndEquality) {
  CBlob empty;
  EXPECT_EQ(nullptr, empty.getData());
  EXPECT_EQ(0u, empty.getSize());

  CBlob a = blobOf("hello");
  CBlob b(a);
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_NE(a.getData(), b.getData());
  EXPECT_EQ(0, b.append(reinterpret_cast<const BYTE*>(" world"), 6));
  EXPECT_EQ("hello world", bytesOf(b));
  EXPECT_FALSE(a.isEqual(b));

  // Appending a blob's own bytes to itself reads them before the old block goes.
  EXPECT_EQ(0, a.append(a.getData(), a.getSize()));
  EXPECT_EQ("hellohello", bytesOf(a));

  CBlob& same = a;
  a = same;  // self-assignment keeps the bytes
  EXPECT_EQ("hellohello", bytesOf(a));
  a.copyFrom(b);
  EXPECT_EQ("hello world", bytesOf(a));
  a = empty;
  EXPECT_EQ(nullptr, a.getData());
  EXPECT_TRUE(a.isEqual(empty));

  // Appending nothing to nothing leaves the blob empty.
  EXPECT_EQ(0, empty.append(nullptr, 0));
  EXPECT_EQ(nullptr, empty.getData());
}

TEST(Blob, EveryReleasedBlockIsWiped) {
  g_released.clear();
  hvda::debug::setBlobReleaseHook(recordRelease);
  {
    CBlob blob = blobOf(std::string(1000, 'x'));
    blob.append(reinterpret_cast<const BYTE*>("yz"), 2);  // old 1000-byte block released
    blob.compress(9);                                    // work block and old block released
    blob.decompress();                                   // compressed block released
    blob.assign(reinterpret_cast<const BYTE*>("abc"), 3);
    ASSERT_EQ(0, blob.fromBase64("YWJjZGVm"));  // decode buffer and "abc" released
    blob.clear();
  }
  hvda::debug::setBlobReleaseHook(nullptr);
  EXPECT_TRUE(g_allReleasedZero);
  EXPECT_GE(g_released.size(), 7u);
  EXPECT_NE(g_released.end(), std::find(g_released.begin(), g_released.end(), 1000u));
  EXPECT_NE(g_released.end(), std::find(g_released.begin(), g_released.end(), 1002u));
}

TEST(Blob, FromSafeArrayVariantAndMessage) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, &data));
  std::memcpy(data, "a\0bc", 4);
  SafeArrayUnaccessData(array);

  CBlob fromArray;
  ASSERT_TRUE(fromArray.fromSafeArray(array));
  EXPECT_EQ(std::string("a\0bc", 4), bytesOf(fromArray));
  EXPECT_FALSE(fromArray.fromSafeArray(nullptr));
  EXPECT_EQ(0u, fromArray.getSize());

  VARIANT variant;
  VariantInit(&variant);
  V_VT(&variant) = VT_ARRAY | VT_UI1;
  V_ARRAY(&variant) = array;
  CBlob plain(variant);
  EXPECT_EQ(std::string("a\0bc", 4), bytesOf(plain));
  CBlob terminated(variant, true);
  EXPECT_EQ(std::string("a\0bc\0", 5), bytesOf(terminated));
  // The array was unlocked again: the VARIANT can be cleared.
  EXPECT_EQ(S_OK, VariantClear(&variant));

  VARIANT notArray;
  VariantInit(&notArray);
  V_VT(&notArray) = VT_I4;
  CBlob loaded = blobOf("old");
  EXPECT_EQ(70001, loaded.fromVariant(notArray));
  EXPECT_EQ(0u, loaded.getSize());

  // An array whose lower bound is 1: its elements, not upper bound + 1 bytes.
  SAFEARRAYBOUND bound{3, 1};
  SAFEARRAY* shifted = SafeArrayCreate(VT_UI1, 1, &bound);
  ASSERT_EQ(S_OK, SafeArrayAccessData(shifted, &data));
  std::memcpy(data, "xyz", 3);
  SafeArrayUnaccessData(shifted);
  CBlob fromShifted;
  ASSERT_TRUE(fromShifted.fromSafeArray(shifted));
  EXPECT_EQ("xyz", bytesOf(fromShifted));
  SafeArrayDestroy(shifted);
  SAFEARRAY* words = SafeArrayCreateVector(VT_I4, 0, 2);
  EXPECT_FALSE(fromShifted.fromSafeArray(words));
  SafeArrayDestroy(words);

  CSerializedMessage message("text");
  CBlob fromMessage;
  EXPECT_EQ(0, fromMessage.fromMessage(message));
  EXPECT_EQ(std::string("text\0", 5), bytesOf(fromMessage));
  CSerializedMessage none;
  EXPECT_EQ(0, fromMessage.fromMessage(none));
  EXPECT_EQ(nullptr, fromMessage.getData());
}

// ---- compressed form -----------------------------------------------------------------

TEST(BlobCompress, HeaderAndStreamReadByPythonZlib) {
  struct Case {
    std::string data;
    int level;
  } cases[] = {
      {"a", 9},
      {std::string(100000, 'z'), 9},
      {randomBytes(5000, 1), 6},  // incompressible, a few kilobytes
      {randomBytes(3, 2), 0},     // stored blocks
      {"The quick brown fox jumps over the lazy dog", -1},
  };
  const char* script =
      "import sys, zlib\n"
      "blob = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.write(blob[:4].decode() + ' ' + str(int.from_bytes(blob[4:8], 'little')) + ' ' +\n"
      "                 zlib.decompress(blob[8:]).hex())\n";
  std::string dir = hvda::test::makeTempDir("compress");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    CBlob blob = blobOf(c.data);
    ASSERT_EQ(0, blob.compress(c.level));
    EXPECT_TRUE(blob.isCompressed());
    EXPECT_EQ(header(static_cast<DWORD>(c.data.size())), bytesOf(blob).substr(0, 8));
    std::string file = dir + "/" + std::to_string(index++) + ".bin";
    hvda::test::writeFile(file, bytesOf(blob));
    EXPECT_EQ("!KVQ " + std::to_string(c.data.size()) + " " + toHex(c.data), python(script, {file}));
    ASSERT_EQ(0, blob.decompress());
    EXPECT_EQ(c.data, bytesOf(blob));
  }
}

// The stream is the one zlib.compress writes at the same level, on the first
// call of a thread and on later ones (which reuse deflate's working memory
// of an earlier, larger or smaller, call).
TEST(BlobCompress, StreamIsTheBytesOfZlibCompress) {
  const char* script =
      "import sys, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.write(zlib.compress(data, int(sys.argv[2])).hex())\n";
  struct Case {
    std::string data;
    int level;
  } cases[] = {
      {randomBytes(4096, 11), 9}, {std::string(300000, 'q') + randomBytes(70000, 12), 9},
      {"<policy name=\"a\" value=\"1\"/>", 9}, {randomBytes(100000, 13), 1}, {randomBytes(5, 14), 6},
  };
  std::string dir = hvda::test::makeTempDir("compress-bytes");
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string file = dir + "/" + std::to_string(i) + ".bin";
    hvda::test::writeFile(file, cases[i].data);
    expected.push_back(python(script, {file, std::to_string(cases[i].level)}));
  }
  auto compressAll = [&] {
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "round " << round << " case " << i);
        CBlob blob = blobOf(cases[i].data);
        ASSERT_EQ(0, blob.compress(cases[i].level));
        EXPECT_EQ(expected[i], toHex(bytesOf(blob).substr(8)));
      }
    }
  };
  compressAll();
  std::thread other(compressAll);
  other.join();
}

TEST(BlobCompress, BlobBuiltByPythonDecompresses) {
  const char* script =
      "import sys, zlib\n"
      "data = bytes.fromhex(sys.argv[1]); level = int(sys.argv[2])\n"
      "sys.stdout.write((b'!KVQ' + len(data).to_bytes(4, 'little') + zlib.compress(data, level)).hex())\n";
  struct Case {
    std::string data;
    int level;
  } cases[] = {
      {"abc", 9}, {std::string(50000, '\x01'), 1}, {randomBytes(2048, 3), 0}, {randomBytes(100, 4), 6}, {"", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    CBlob blob = blobOf(fromHex(python(script, {toHex(c.data), std::to_string(c.level)})));
    ASSERT_EQ(0, blob.decompress());
    EXPECT_EQ(c.data, bytesOf(blob));
  }
}

TEST(BlobCompress, IncompressibleMegabyteRoundTrips) {
  std::string data = randomBytes(1 << 20, 7);
  CBlob blob = blobOf(data);
  ASSERT_EQ(0, blob.compress(9));
  EXPECT_GT(blob.getSize(), data.size());  // stored blocks cost a little
  ASSERT_EQ(0, blob.decompress());
  EXPECT_EQ(data, bytesOf(blob));
}

TEST(BlobCompress, EmptyBlobFails) {
  blobtest::enableLog();
  CBlob blob;
  EXPECT_EQ(70001, blob.compress(9));
  EXPECT_EQ(nullptr, blob.getData());
  EXPECT_TRUE(blobtest::logged("No data to compress", "CBlob::compress"));
  EXPECT_EQ(70001, blob.decompress());
  EXPECT_TRUE(blobtest::logged("No data to decompress", "CBlob::decompress"));
}

TEST(BlobCompress, BadLevelFailsAndKeepsTheBytes) {
  CBlob blob = blobOf("data");
  EXPECT_EQ(70001, blob.compress(42));
  EXPECT_EQ("data", bytesOf(blob));
}

TEST(BlobCompress, UncompressedInputIsLeftAlone) {
  const std::string cases[] = {"!KVQ\x03\0\0", std::string("!KVR\x01\0\0\0x", 9), std::string("abcdefgh")};
  for (const std::string& c : cases) {
    CBlob blob = blobOf(c);
    EXPECT_FALSE(blob.isCompressed());
    EXPECT_EQ(0, blob.decompress());
    EXPECT_EQ(c, bytesOf(blob));
  }
}

TEST(BlobCompress, BrokenBlobsAreRefusedAndKeptAsTheyWere) {
  blobtest::enableLog();
  std::string data = randomBytes(3000, 9) + std::string(3000, 'q');
  CBlob good = blobOf(data);
  ASSERT_EQ(0, good.compress(9));
  std::string compressed = bytesOf(good);
  std::string stream = compressed.substr(8);

  std::string corrupt = compressed;
  corrupt[20] = static_cast<char>(corrupt[20] ^ 0x55);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"corrupt stream", corrupt},
      {"truncated stream", compressed.substr(0, compressed.size() - 10)},
      {"stream without its checksum", compressed.substr(0, compressed.size() - 4)},
      {"header only", header(10)},
      {"stream shorter than recorded", header(static_cast<DWORD>(data.size() + 1)) + stream},
      {"stream longer than recorded", header(static_cast<DWORD>(data.size() - 1)) + stream},
      {"garbage after the mark", header(5) + "not zlib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBlob blob = blobOf(c.bytes);
    EXPECT_EQ(70001, blob.decompress());
    EXPECT_EQ(c.bytes, bytesOf(blob));
  }
  EXPECT_TRUE(blobtest::logged("Failed to decompress", "CBlob::decompress"));
}

TEST(BlobCompress, LyingHeaderCostsNoLargeAllocation) {
  hvda::debug::setBlobAllocateHook(recordAllocation);
  // 4 GiB claimed for a tiny stream: refused before anything is allocated for it.
  CBlob tiny = blobOf(fromHex(python("import zlib,sys; sys.stdout.write(zlib.compress(b'abc').hex())")));
  CBlob claim = blobOf(header(0xFFFFFFFFu) + bytesOf(tiny));
  g_largestAllocation = 0;
  EXPECT_EQ(70001, claim.decompress());
  EXPECT_EQ(0u, g_largestAllocation);

  // A claim just under what the stream could hold: memory follows what the
  // stream really yields, and the short result is refused.
  std::string zeros(1 << 20, '\0');
  CBlob packed = blobOf(zeros);
  ASSERT_EQ(0, packed.compress(9));
  DWORD streamLength = packed.getSize() - 8;
  DWORD claimed = streamLength * 1032;
  ASSERT_GT(claimed, zeros.size());
  CBlob liar = blobOf(header(claimed) + bytesOf(packed).substr(8));
  g_largestAllocation = 0;
  EXPECT_EQ(70001, liar.decompress());
  EXPECT_LE(g_largestAllocation, 2 * zeros.size());
  hvda::debug::setBlobAllocateHook(nullptr);
}

// In a child process of its own, so that the library is absent from its first use.
HVDA_TEST_CHILD(compressWithoutPlinthor) {
  hvda::platform::setStandInAbsent(L"Plinthor.dll", true);
  CBlob blob = blobOf("payload");
  if (blob.compress(9) != 70001 || bytesOf(blob) != "payload") return 1;
  CBlob compressed = blobOf(header(1) + "x");
  if (compressed.decompress() != 70001 || compressed.getSize() != 9) return 2;
  return 0;
}

TEST(BlobCompress, FailsCleanlyWithoutPlinthor) { EXPECT_EQ(0, hvda::test::runChild("compressWithoutPlinthor")); }

// ---- Base64 ----------------------------------------------------------------------------

TEST(BlobBase64, SizesAndKnownText) {
  const DWORD sizes[][2] = {{0, 8}, {1, 8}, {2, 8}, {3, 12}, {4, 12}, {6, 16}, {300, 408}};
  for (const auto& s : sizes) {
    CBlob blob = blobOf(std::string(s[0], 'a'));
    EXPECT_EQ(s[1], blob.getBase64Size()) << s[0];
  }
  CBlob abc = blobOf("abc");
  char* buffer = abc.allocBase64Buffer();
  ASSERT_EQ(0, abc.toBase64(buffer));
  EXPECT_STREQ("YWJj", buffer);
  delete[] buffer;
  CBlob back;
  ASSERT_EQ(0, back.fromBase64("YWJj"));
  EXPECT_EQ("abc", bytesOf(back));
}

TEST(BlobBase64, MatchesPythonForEveryRemainder) {
  std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  for (size_t n = 1; n <= 12; ++n) inputs.push_back(randomBytes(n, static_cast<unsigned>(n) + 100));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  inputs.push_back(all);
  inputs.push_back(randomBytes(4099, 5));

  std::vector<std::string> args;
  for (const std::string& in : inputs) args.push_back(toHex(in));
  std::string expected = python(
      "import sys, base64\n"
      "for a in sys.argv[1:]: print(base64.b64encode(bytes.fromhex(a)).decode())\n",
      args);
  size_t start = 0;
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    size_t end = expected.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    std::string reference = expected.substr(start, end - start);
    start = end + 1;

    CBlob blob = blobOf(in);
    std::vector<char> text(blob.getBase64Size());
    ASSERT_EQ(0, blob.toBase64(text.data()));
    EXPECT_EQ(reference, std::string(text.data()));

    std::vector<wchar_t> wide(blob.getBase64Size());
    DWORD wideLength = static_cast<DWORD>(wide.size());
    ASSERT_EQ(S_OK, g_Base64Encode(blob.getData(), blob.getSize(), wide.data(), &wideLength));
    EXPECT_EQ(std::wstring(reference.begin(), reference.end()), std::wstring(wide.data(), wideLength));

    CBlob decoded;
    ASSERT_EQ(0, decoded.fromBase64(reference.c_str()));
    EXPECT_EQ(in, bytesOf(decoded));
  }
}

TEST(BlobBase64, InvalidTextIsRefusedLikePythonRefusesIt) {
  struct Case {
    const char* text;
    HRESULT expected;
  } cases[] = {
      {"YW J", E_UNEXPECTED}, {"YWJ\n", E_UNEXPECTED}, {"YW-_", E_UNEXPECTED}, {"YWJj\xc3\xa9", E_UNEXPECTED},
      {"Y", E_INVALIDARG},    {"YWJjZ", E_INVALIDARG}, {"Y===", E_INVALIDARG}, {"*", E_INVALIDARG},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) args.push_back(toHex(c.text));
  std::string verdicts = python(
      "import sys, base64, binascii\n"
      "for a in sys.argv[1:]:\n"
      "  try: base64.b64decode(bytes.fromhex(a), validate=True); print('ok')\n"
      "  except (binascii.Error, ValueError): print('refused')\n",
      args);
  size_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t end = verdicts.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ("refused", verdicts.substr(start, end - start));
    start = end + 1;

    BYTE out[32];
    DWORD length = sizeof(out);
    EXPECT_EQ(c.expected, g_Base64Decode(c.text, static_cast<DWORD>(std::strlen(c.text)), out, &length));
    CBlob blob = blobOf("old");
    EXPECT_EQ(70001, blob.fromBase64(c.text));
    EXPECT_EQ(0u, blob.getSize());
  }
}

TEST(BlobBase64, CodecArgumentChecks) {
  BYTE bytes[3] = {1, 2, 3};
  char text[16];
  DWORD length = sizeof(text);
  EXPECT_EQ(E_POINTER, g_Base64Encode(bytes, 3, static_cast<char*>(nullptr), &length));
  EXPECT_EQ(E_POINTER, g_Base64Encode(bytes, 3, text, nullptr));
  EXPECT_EQ(E_POINTER, g_Base64Encode(nullptr, 3, text, &length));
  length = 4;  // no room for the NUL
  EXPECT_EQ(E_INVALIDARG, g_Base64Encode(bytes, 3, text, &length));
  length = 5;
  EXPECT_EQ(S_OK, g_Base64Encode(bytes, 3, text, &length));
  EXPECT_EQ(4u, length);

  BYTE out[4];
  DWORD outLength = 2;  // "AQID" needs three bytes
  EXPECT_EQ(E_INVALIDARG, g_Base64Decode("AQID", 4, out, &outLength));
  EXPECT_EQ(E_POINTER, g_Base64Decode("AQID", 4, nullptr, &outLength));
  EXPECT_EQ(E_POINTER, g_Base64Decode(nullptr, 4, out, &outLength));
  // Decoding stops at the first "=".
  outLength = sizeof(out);
  EXPECT_EQ(S_OK, g_Base64Decode("AQ==AQID", 8, out, &outLength));
  EXPECT_EQ(1u, outLength);
  EXPECT_EQ(1, out[0]);

  CBlob blob = blobOf("old");
  EXPECT_EQ(0, blob.fromBase64(""));
  EXPECT_EQ(nullptr, blob.getData());
}

// ---- files ------------------------------------------------------------------------------

TEST(BlobFile, WriteThenReadWholeOrPart) {
  std::string dir = hvda::test::makeTempDir("files");
  std::string path = dir + "/data.bin";
  std::string data = randomBytes(70000, 11);
  CBlob blob = blobOf(data);
  ASSERT_EQ(0, blob.write(path.c_str()));
  EXPECT_EQ(data, hvda::test::readFile(path));

  CBlob whole;
  ASSERT_EQ(0, whole.read(path.c_str(), 0));
  EXPECT_EQ(data, bytesOf(whole));
  CBlob part;
  ASSERT_EQ(0, part.read(path.c_str(), 10));
  EXPECT_EQ(data.substr(0, 10), bytesOf(part));

  // Asking for more than the file holds is a read error.
  blobtest::enableLog();
  CBlob tooMuch;
  EXPECT_EQ(70001, tooMuch.read(path.c_str(), 70001));
  EXPECT_EQ(0u, tooMuch.getSize());
  EXPECT_TRUE(blobtest::logged("Failed read data from file", "CBlob::read"));

  CBlob missing = blobOf("old");
  EXPECT_EQ(70001, missing.read((dir + "/missing.bin").c_str(), 0));
  EXPECT_EQ(0u, missing.getSize());

  // An empty file reads as an empty blob; an empty blob writes an empty file.
  CBlob empty;
  ASSERT_EQ(0, empty.write((dir + "/empty.bin").c_str()));
  EXPECT_EQ(0u, std::filesystem::file_size(dir + "/empty.bin"));
  CBlob readEmpty = blobOf("x");
  EXPECT_EQ(0, readEmpty.read((dir + "/empty.bin").c_str(), 0));
  EXPECT_EQ(0u, readEmpty.getSize());
}

TEST(BlobFile, WriteReplacesTheFileWholeAndLeavesNothingBeside) {
  std::string dir = hvda::test::makeTempDir("replace");
  std::string path = dir + "/config.dat";
  std::string link = dir + "/old-view";
  hvda::test::writeFile(path, std::string(5000, 'o'));
  // A second name of the old file: a write in place would change it too.
  ASSERT_EQ(0, ::link(path.c_str(), link.c_str()));

  CBlob blob = blobOf("new");
  ASSERT_EQ(0, blob.write(path.c_str()));
  EXPECT_EQ("new", hvda::test::readFile(path));
  EXPECT_EQ(std::string(5000, 'o'), hvda::test::readFile(link));
  size_t entries = std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  EXPECT_EQ(2u, entries);

  // Agent-style paths with backslashes work too.
  std::string backslashed = dir + "\\second.dat";
  ASSERT_EQ(0, blob.write(backslashed.c_str()));
  EXPECT_EQ("new", hvda::test::readFile(dir + "/second.dat"));
}

TEST(BlobFile, WriteIntoAMissingFolderFails) {
  blobtest::enableLog();
  std::string dir = hvda::test::makeTempDir("nofolder");
  CBlob blob = blobOf("x");
  EXPECT_EQ(70001, blob.write((dir + "/absent/file.bin").c_str()));
  EXPECT_TRUE(blobtest::logged("Failed to open file", "CBlob::write"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent"));
}

// A user who can write the target's folder plants links at the target and at
// every name a predictable temporary file could take: root's write lands in a
// new private file and never in the file the links point at.
TEST(BlobFile, WriteIsNotRedirectedByPlantedLinks) {
  if (!hvda::test::canActAsUser()) GTEST_SKIP() << "acting as another user needs root";
  hvda::test::PassableMachineRoot passable;
  const std::string victim = hvda::test::makeTempDir("victim") + "/passwd";
  hvda::test::writeFile(victim, "root's own");
  const std::string dir = hvda::test::makeUserDir();
  const std::string target = dir + "/policy.dat";
  char pid[32];
  snprintf(pid, sizeof(pid), "%lx", static_cast<unsigned long>(getpid()));
  ASSERT_EQ(0, hvda::test::asUser([&] {
    if (::symlink(victim.c_str(), target.c_str()) != 0) return 1;
    for (int i = 0; i < 64; ++i) {
      std::string guess = target + "." + pid + "." + std::to_string(i) + ".tmp";
      if (::symlink(victim.c_str(), guess.c_str()) != 0) return 2;
    }
    return 0;
  }));
  ::umask(0);
  CBlob blob = blobOf("agent bytes");
  ASSERT_EQ(0, blob.write(target.c_str()));
  EXPECT_EQ("root's own", hvda::test::readFile(victim));
  EXPECT_EQ("agent bytes", hvda::test::readFile(target));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(target.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// ---- scrambling ---------------------------------------------------------------------------

TEST(BlobScramble, RestoresAnyLengthAndHidesTheBytes) {
  for (size_t n : {0u, 1u, 2u, 3u, 16u, 255u, 256u, 257u, 4097u}) {
    SCOPED_TRACE(n);
    std::string data = n < 20 ? std::string(n, 'A') : randomBytes(n, static_cast<unsigned>(n));
    CBlob blob = blobOf(data);
    blob.scramble();
    EXPECT_EQ(n, blob.getSize());
    if (n >= 2) {
      EXPECT_NE(data, bytesOf(blob));
    }
    blob.unscramble();
    EXPECT_EQ(data, bytesOf(blob));
  }
  // Every output byte depends on the bytes around it: one changed input byte
  // changes the scrambled bytes on both sides of it.
  std::string base(64, '\0');
  std::string changed = base;
  changed[32] = 1;
  CBlob a = blobOf(base);
  CBlob b = blobOf(changed);
  a.scramble();
  b.scramble();
  std::string sa = bytesOf(a), sb = bytesOf(b);
  EXPECT_NE(sa.substr(0, 32), sb.substr(0, 32));
  EXPECT_NE(sa.substr(33), sb.substr(33));
}
