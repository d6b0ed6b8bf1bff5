/*
 * Checks a GUID class that judges text by its length: 36 characters are taken as the bare form and
 * 38 as the braced one, with no look at the characters themselves. Text that is not a GUID is
 * therefore accepted by set() and shows up later, when getGUID() has to parse it. A GUID can also
 * be null, which differs from the all-zero GUID, and the tests follow that state through setting,
 * comparing, copying and conversion to binary.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blob_test_util.h"
#include "common/guid.h"

namespace {
const char kBare[] = "6b29fc40-ca47-1067-b31d-00dd010662da";
const char kBraced[] = "{6b29fc40-ca47-1067-b31d-00dd010662da}";
}  // namespace

TEST(Guid, SetTable) {
  blobtest::enableLog();
  struct Case {
    const char* text;
    bool ok;
    const char* bare;    // expected afterwards; null: the GUID is null
    const char* braced;
  } cases[] = {
      {kBare, true, kBare, kBraced},
      {kBraced, true, kBare, kBraced},
      // The first and last of 38 characters are dropped whatever they are.
      {"[6b29fc40-ca47-1067-b31d-00dd010662da]", true, kBare, "[6b29fc40-ca47-1067-b31d-00dd010662da]"},
      // Not checked for hex digits.
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
       "{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CGUID guid;
    EXPECT_EQ(c.ok, guid.set(c.text));
    EXPECT_FALSE(guid.isNull());
    EXPECT_STREQ(c.bare, guid.getString(false));
    EXPECT_STREQ(c.braced, guid.getString(true));
  }
}

TEST(Guid, BadLengthsKeepTheValueAndEmptyMakesItNull) {
  blobtest::enableLog();
  struct Case {
    const char* text;
    // Empty text clears the GUID, while a null pointer or a wrong length leaves the old value in
    // place; set() returns false for all of them.
    bool nullAfter;
    const char* message;
  } cases[] = {
      {"6b29fc40-ca47-1067-b31d-00dd010662d", false, "Invalid GUID length"},     // 35
      {"6b29fc40-ca47-1067-b31d-00dd010662da}", false, "Invalid GUID length"},   // 37
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}}", false, "Invalid GUID length"}, // 39
      {nullptr, false, "GUID is NULL"},
      {"", true, "GUID length is 0. Handled..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CGUID guid(kBare);
    EXPECT_FALSE(guid.set(c.text));
    EXPECT_EQ(c.nullAfter, guid.isNull());
    if (c.nullAfter) {
      // A null GUID gives a null pointer, not an empty string, so callers must test the result
      // before using it as text.
      EXPECT_EQ(nullptr, guid.getString(false));
      EXPECT_EQ(nullptr, guid.getString(true));
    } else {
      EXPECT_STREQ(kBare, guid.getString(false));
    }
    EXPECT_TRUE(blobtest::logged(c.message, "CGUID::set"));
  }
  EXPECT_TRUE(blobtest::logged("Invalid GUID length", "CGUID::set"));
  CGUID fresh;
  EXPECT_TRUE(fresh.isNull());
  EXPECT_EQ(nullptr, fresh.getString(true));
}

TEST(Guid, EqualityTable) {
  struct Case {
    const char* a;  // null: a null GUID
    const char* b;
    // Case and braces do not count. A null GUID equals nothing, not even another null GUID.
    bool equal;
  } cases[] = {
      {kBare, "6B29FC40-CA47-1067-B31D-00DD010662DA", true},
      {kBare, kBraced, true},
      {kBare, "6b29fc40-ca47-1067-b31d-00dd010662db", false},
      {nullptr, kBare, false},
      {kBare, nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    CGUID a;
    CGUID b;
    if (c.a != nullptr) a.set(c.a);
    if (c.b != nullptr) b.set(c.b);
    EXPECT_EQ(c.equal, a.isEqual(b)) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
  EXPECT_TRUE(CGUID::isEqualText(L"6B29FC40-CA47-1067-B31D-00DD010662DA", L"{6b29fc40-ca47-1067-b31d-00dd010662da}"));
  // The two texts are identical, but 8 characters are not a GUID, so they do not compare equal.
  EXPECT_FALSE(CGUID::isEqualText(L"6B29FC40", L"6B29FC40"));
  EXPECT_FALSE(CGUID::isEqualText(nullptr, L"6B29FC40-CA47-1067-B31D-00DD010662DA"));
}

TEST(Guid, CopyAndClear) {
  CGUID source(kBraced);
  // Starts with a value of its own, so the test sees copyFrom() replace it, first with another
  // GUID and then with null.
  CGUID target("00000000-0000-0000-0000-000000000001");
  target.copyFrom(source);
  EXPECT_STREQ(kBraced, target.getString(true));
  CGUID null;
  target.copyFrom(null);
  EXPECT_TRUE(target.isNull());
  CGUID copied(source);
  EXPECT_TRUE(copied.isEqual(source));
  copied = null;
  EXPECT_TRUE(copied.isNull());
  source.clear();
  EXPECT_TRUE(source.isNull());
}

TEST(Guid, BinaryFormsTable) {
  struct Case {
    const char* text;  // null: a null GUID
    const char* formatted;
    const char* network;  // 16 bytes as hex; null: toNetworkOrder fails
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000",
       "00000000000000000000000000000000"},
      {kBare, "6B29FC40CA471067B31D00DD010662DA", "6b29fc40ca471067b31d00dd010662da"},
      {"{01020304-0506-0708-090A-0B0C0D0E0F10}", "0102030405060708090A0B0C0D0E0F10",
       "0102030405060708090a0b0c0d0e0f10"},
      {nullptr, "00000000000000000000000000000000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formatted);
    CGUID guid;
    // A null case leaves the GUID as constructed, because set(nullptr) returns false and would end
    // the test here.
    if (c.text != nullptr) {
      ASSERT_TRUE(guid.set(c.text));
    }
    EXPECT_EQ(c.formatted, guid.format());
    GUID record{};
    if (c.network == nullptr) {
      EXPECT_FALSE(guid.toNetworkOrder(&record));
    } else {
      ASSERT_TRUE(guid.toNetworkOrder(&record));
      // The bytes stand in the order the text shows them: 01020304 gives 01 02 03 04, whatever the
      // byte order of the host.
      EXPECT_EQ(c.network, blobtest::toHex(std::string(reinterpret_cast<const char*>(&record), sizeof(record))));
    }
  }
  GUID zero{};
  // A null GUID has no network form, yet getGUID() still answers for it, with all zeros.
  GUID got = CGUID().getGUID();
  EXPECT_EQ(0, std::memcmp(&zero, &got, sizeof(GUID)));
  GUID parsed = CGUID(kBare).getGUID();
  // Here the first three fields are numbers in host order, unlike the record from
  // toNetworkOrder().
  EXPECT_EQ(0x6b29fc40u, parsed.Data1);
  EXPECT_EQ(0xca47, parsed.Data2);
  EXPECT_EQ(0x1067, parsed.Data3);
  EXPECT_EQ(0xda, parsed.Data4[7]);
}

TEST(Guid, UnparsableTextGivesTheZeroGuid) {
  blobtest::enableLog();
  // Has the right length, so the constructor takes it and the failure comes only from getGUID(),
  // which logs it and returns zeros.
  CGUID guid("zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz");
  GUID got = guid.getGUID();
  GUID zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &got, sizeof(GUID)));
  EXPECT_TRUE(blobtest::logged("CLSIDFromString failed", "CGUID::getGUID"));
}
