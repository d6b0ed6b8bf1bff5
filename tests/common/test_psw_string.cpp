#include <gtest/gtest.h>

#include <vector>

#include "common/psw_string.h"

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
