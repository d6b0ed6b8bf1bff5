#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/psw_string.h"
#include "common/stelvane_log.h"
#include "support/test_env.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HVDA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HVDA_TEST_ASAN 1
#endif
#ifdef HVDA_TEST_ASAN
// The sanitizer's heap replaces malloc's; its own count of bytes in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Records, for each released block, whether its characters were wiped.
struct ReleaseRecorder {
  static std::vector<bool>& wiped() {
    static std::vector<bool> v;
    return v;
  }
  static void hook(const void* block, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(block);
    bool zero = true;
    for (size_t i = 0; i < bytes; ++i) zero = zero && p[i] == 0;
    wiped().push_back(zero);
  }
  ReleaseRecorder() {
    wiped().clear();
    hvda::debug::setPswReleaseHook(&hook);
  }
  ~ReleaseRecorder() { hvda::debug::setPswReleaseHook(nullptr); }
};

// Counts released blocks.
struct ReleaseCounter {
  static size_t& count() {
    static size_t n = 0;
    return n;
  }
  static void hook(const void*, size_t) { ++count(); }
  ReleaseCounter() {
    count() = 0;
    hvda::debug::setPswReleaseHook(&hook);
  }
  ~ReleaseCounter() { hvda::debug::setPswReleaseHook(nullptr); }
};

// Bytes the heap holds for the program.
size_t heapInUse() {
#ifdef HVDA_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A text of length() characters "x" and its terminator, without the memory
// for it: one small block of 'x' mapped again and again over a reserved range,
// the terminator written into a private copy of the last page only.
class HugeText {
 public:
  // Characters and terminator of the shortest string whose block needs more than
  // 32 bits of bytes. One character less would be a block of 4 GiB, too much for a test.
  static constexpr uint64_t kUnits = 0x100000000ull / sizeof(WCHAR);
  static constexpr size_t kChunk = size_t{16} << 20;

  HugeText() {
    const size_t total = kUnits * sizeof(WCHAR);
    void* range = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    base_ = static_cast<char*>(range);
    size_ = total;
    int fd = memfd_create("hvda-huge-text", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kChunk)) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    void* fill = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fill == MAP_FAILED) {
      close(fd);
      return;
    }
    std::wmemset(static_cast<wchar_t*>(fill), L'x', kChunk / sizeof(wchar_t));
    munmap(fill, kChunk);
    bool mapped = true;
    for (size_t offset = 0; mapped && offset < total; offset += kChunk) {
      mapped = mmap(base_ + offset, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    close(fd);
    if (!mapped) return;
    text()[kUnits - 1] = L'\0';
    ok_ = true;
  }
  ~HugeText() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  HugeText(const HugeText&) = delete;
  HugeText& operator=(const HugeText&) = delete;

  bool ok() const { return ok_; }
  wchar_t* text() const { return reinterpret_cast<wchar_t*>(base_); }
  static unsigned length() { return static_cast<unsigned>(kUnits - 1); }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

// The process-wide log so far; empty while it has no file.
std::string logText() {
  const std::string path = hvda::test::machineRoot() + "/Logs/hvda.log";
  return access(path.c_str(), F_OK) == 0 ? hvda::test::readFile(path) : std::string();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

TEST(PswString, EmptyStatesAlwaysHoldABuffer) {
  CPSWString a;
  EXPECT_EQ(0u, a.length());
  EXPECT_TRUE(a.isEmpty());
  ASSERT_NE(nullptr, a.getStr());
  EXPECT_EQ(L'\0', a.getStr()[0]);
  CPSWString b(static_cast<const wchar_t*>(nullptr));
  EXPECT_TRUE(b.isEmpty());
  ASSERT_NE(nullptr, b.getStr());
  CPSWString c(L"x");
  c.clear();
  ASSERT_NE(nullptr, c.getStr());
  EXPECT_TRUE(c.isEmpty());
}

TEST(PswString, OperationsTable) {
  CPSWString s(L"xy");
  s.append(L"abcdef", 3);
  EXPECT_STREQ(L"xyabc", s.getStr());
  EXPECT_EQ(5u, s.length());
  s.append(L"12", 100);
  EXPECT_STREQ(L"xyabc12", s.getStr());

  CPSWString e(L"abc");
  e.erase(1);
  EXPECT_STREQ(L"ac", e.getStr());
  EXPECT_EQ(2u, e.length());
  e.erase(2);
  EXPECT_STREQ(L"ac", e.getStr());

  CPSWString one(L"q");
  one.reverse();
  EXPECT_STREQ(L"q", one.getStr());
  CPSWString r(L"abc");
  r.reverse();
  EXPECT_STREQ(L"cba", r.getStr());

  CPSWString banana(L"banana");
  EXPECT_EQ(3u, banana.replaceChar(L'a', L'b'));
  EXPECT_STREQ(L"bbnbnb", banana.getStr());

  CPSWString p(L"world");
  p.prepend(L"hello ");
  p.prepend(nullptr);
  EXPECT_STREQ(L"hello world", p.getStr());
  EXPECT_EQ(11u, p.length());

  CPSWString self(L"same");
  CPSWString& alias = self;
  self = alias;
  EXPECT_STREQ(L"same", self.getStr());
  self.append(self);
  EXPECT_STREQ(L"samesame", self.getStr());

  CPSWString plus(L"a");
  plus += L"b";
  plus += CPSWString(L"c");
  EXPECT_STREQ(L"abc", plus.getStr());
}

TEST(PswString, Equality) {
  CPSWString empty1, empty2, abc(L"abc"), abd(L"abd"), abc2(L"abc");
  EXPECT_TRUE(empty1 == empty2);
  EXPECT_FALSE(empty1 == abc);
  EXPECT_FALSE(abc == empty1);
  EXPECT_TRUE(abc == abc2);
  EXPECT_FALSE(abc == abd);
  EXPECT_TRUE(abc.isEqual(abc2));
  EXPECT_FALSE(abc.isEqual(CPSWString(L"ab")));
  EXPECT_TRUE(abc.isEqual(abc));
}

TEST(PswString, EveryReleasedBlockIsWiped) {
  ReleaseRecorder recorder;
  {
    CPSWString s(L"secret");
    s.append(L"-more");       // growing: the old block goes
    s.prepend(L">");          // growing again
    s.reverse();              // a new block
    s.erase(2);               // rebuilt from two temporaries
    CPSWString other(L"pw");
    s = other;                // assignment releases the old value
    s.clear();
  }  // destruction
  ASSERT_GE(ReleaseRecorder::wiped().size(), 8u);
  for (size_t i = 0; i < ReleaseRecorder::wiped().size(); ++i) {
    EXPECT_TRUE(ReleaseRecorder::wiped()[i]) << "block " << i;
  }
}

// A block that would need more than 32 bits of bytes is refused before any
// allocation: logged, thrown, and the string keeps what it held.
TEST(PswString, SizePast32BitsIsRefused) {
  // The agent's key lets the process-wide log open its file.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  RegCloseKey(key);
  HugeText huge;
  if (!huge.ok()) GTEST_SKIP() << "cannot map 4 GiB of address space";
  ASSERT_EQ(huge.length(), std::wcslen(huge.text()));

  // Each case grows its string to exactly the smallest refused length.
  const unsigned total = huge.length();
  struct Case {
    const char* name;
    const wchar_t* initial;
    const char* scope;
    void (*grow)(CPSWString& s, const wchar_t* text, unsigned count);
  } cases[] = {
      {"append count", L"", "CPSWString::append", [](CPSWString& s, const wchar_t* t, unsigned n) { s.append(t, n); }},
      {"append text", L"", "CPSWString::append", [](CPSWString& s, const wchar_t* t, unsigned) { s.append(t); }},
      {"prepend", L"", "CPSWString::prepend", [](CPSWString& s, const wchar_t* t, unsigned) { s.prepend(t); }},
      {"append to held", L"kept", "CPSWString::append",
       [](CPSWString& s, const wchar_t* t, unsigned n) { s.append(t, n); }},
      {"prepend to held", L"kept", "CPSWString::prepend",
       [](CPSWString& s, const wchar_t* t, unsigned) { s.prepend(t); }},
  };
  // A first refusal lets the log and the unwinder set up what they keep for good.
  try {
    CPSWString warm;
    warm.append(huge.text(), total);
  } catch (const char*) {
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPSWString s(c.initial);
    const unsigned held = s.length();
    const wchar_t* text = huge.text() + held;
    const unsigned count = total - held;
    const wchar_t* buffer = s.getStr();
    std::string before = logText();
    size_t heap = heapInUse();
    const char* thrown = nullptr;
    {
      ReleaseCounter released;
      try {
        c.grow(s, text, count);
      } catch (const char* what) {
        thrown = what;
      }
      EXPECT_EQ(0u, ReleaseCounter::count());  // the held block was neither replaced nor freed
    }
    EXPECT_EQ(heap, heapInUse());
    ASSERT_NE(nullptr, thrown);
    EXPECT_STREQ("Memory alloc failed", thrown);
    EXPECT_EQ(buffer, s.getStr());
    EXPECT_EQ(held, s.length());
    EXPECT_STREQ(c.initial, s.getStr());
    std::string after = logText();
    ASSERT_GE(after.size(), before.size());
    std::string added = after.substr(before.size());
    EXPECT_EQ(1u, countOf(added, "\r\n")) << added;
    EXPECT_EQ(1u, countOf(added, std::string(" ---ERROR--- Memory alloc failed (") + c.scope + ")\r\n")) << added;
    s.append(L"!");  // still usable
    EXPECT_EQ(std::wstring(c.initial) + L"!", s.getStr());
  }
}

TEST(ReplaceAll, Table) {
  struct Case {
    const char* text;
    const char* find;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"a/b/c", "/", "//", "a//b//c"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"},
      {"", "a", "b", ""},
      {"xxabxxab", "ab", "", "xxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, replaceAll(c.text, c.find, c.replacement)) << c.text;
}
