// The runtime's value types, against Python where it has the same thing.
#include <gtest/gtest.h>

#include <sstream>

#include "bindings/lmx/lmx.h"
#include "support/test_env.h"

using namespace lmx;

// Checks the value types on their own, without a schema: big integers, date-times, base64,
// patterns, escaping, whitespace and the error record. Tables of texts cover the edges of the
// lexical forms, and base64 is compared with what a python3 process prints, so that test needs
// python3 on the path. The tests share no state and can run in any order.
TEST(LmxValues, BigIntComparesAndConvertsWithoutWrapping) {
  struct Case {
    const char* text;
    bool fitsInt, fitsLong, fitsUshort;
  } cases[] = {
      {"0", true, true, true},
      {"-0", true, true, true},
      {"+00065535", true, true, true},
      {"65536", true, true, false},
      {"2147483647", true, true, false},
      {"2147483648", false, true, false},
      {"-2147483648", true, true, false},
      {"-2147483649", false, true, false},
      {"9223372036854775807", false, true, false},
      {"9223372036854775808", false, false, false},
      {"-9223372036854775808", false, true, false},
      {"340282366920938463463374607431768211456", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(is_valid_integer(c.text));
    c_big_int v(c.text);
    // The 7s are markers: get reports by its return value whether the number fits, and an int that
    // was too small for it must still hold 7.
    int i = 7;
    long long l = 7;
    unsigned short u = 7;
    EXPECT_EQ(v.get(i), c.fitsInt);
    EXPECT_EQ(v.get(l), c.fitsLong);
    EXPECT_EQ(v.get(u), c.fitsUshort);
    if (!c.fitsInt) {
      EXPECT_EQ(i, 7);  // untouched, not wrapped
    }
    if (c.fitsLong) {
      // Also shows that to_string normalises: "+00065535" has to come out as 65535 and "-0" as 0.
      EXPECT_EQ(std::to_string(l), v.to_string());
    }
  }
  EXPECT_TRUE(std::string("-3") >= c_big_int(-3));
  // For negative numbers the larger magnitude is the smaller value; comparing digits without the
  // sign would get this wrong.
  EXPECT_FALSE(std::string("-4") >= c_big_int(-3));
  EXPECT_TRUE(std::string("99999999999999999999") >= c_big_int(1));
  // 21 digits against 20. Comparing character by character would put 1 before 9 and call the
  // longer number smaller.
  EXPECT_FALSE(std::string("100000000000000000000") <= c_big_int(std::string("99999999999999999999")));
  EXPECT_EQ(c_big_int("-000").to_string(), "0");
  for (const char* bad : {"", "+", "-", "1.0", " 1", "1e3", "0x10"}) EXPECT_FALSE(is_valid_integer(bad)) << bad;
}

TEST(LmxValues, DateTimeLexicalForms) {
  // The rows rest on these rules: a century is a leap year only if 400 divides it, hour 24 needs
  // zero minutes and seconds, year 0000 is refused, a year longer than four digits has no leading
  // zero, and offsets end at 14:00.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2026-12-31T23:59:59", true},       {"2026-12-31T23:59:59Z", true},
      {"2026-12-31T23:59:59.5-05:30", true}, {"2024-02-29T00:00:00", true},
      {"2000-02-29T00:00:00", true},       {"1900-02-29T00:00:00", false},
      {"-0044-03-15T12:00:00", true},      {"0000-01-01T00:00:00", false},
      {"2026-01-01T24:00:00", true},       {"2026-01-01T24:00:01", false},
      {"2026-04-31T00:00:00", false},      {"2026-01-01T00:60:00", false},
      {"2026-01-01T00:00:60", false},      {"2026-01-01", false},
      {"2026-01-01T00:00:00+14:01", false}, {"2026-01-01T00:00:00.", false},
      {"12026-01-01T00:00:00", true},      {"02026-01-01T00:00:00", false},
      {"2026-1-01T00:00:00", false},       {"2026-01-01T00:00:00 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c_datetime::is_valid(c.text), c.valid) << c.text;
  c_datetime d("2026-03-04T05:06:07.125+01:00");
  EXPECT_EQ(d.get_year(), 2026);
  EXPECT_EQ(d.get_month(), 3);
  EXPECT_EQ(d.get_seconds(), 7);
  // Kept as digits, not as a number, so leading or trailing zeros would not be lost.
  EXPECT_EQ(d.get_fraction(), "125");
  EXPECT_TRUE(c_datetime().is_valid());
}

TEST(LmxValues, Base64AgreesWithPython) {
  std::vector<unsigned char> bytes;
  // Wraps modulo 256, e.g. i = 7 gives 270, stored as 14. As 37 is odd, the 50 bytes all differ,
  // so a swapped or repeated byte shows.
  for (int i = 0; i < 50; ++i) bytes.push_back(static_cast<unsigned char>(i * 37 + 11));
  // Lengths cover the three remainders modulo 3: 3 ends without padding, 4 and 49 with two signs,
  // 50 with one.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 49u, 50u}) {
    c_binary b(std::vector<unsigned char>(bytes.begin(), bytes.begin() + n));
    std::ostringstream os;
    output_convert_to_base64(os, b);
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
      char buf[3];
      snprintf(buf, sizeof buf, "%02x", bytes[i]);
      hex += buf;
    }
    std::string expected;
    // Hex digits need no shell quoting, and sys.stdout.write adds no newline, which print would.
    ASSERT_EQ(hvda::test::runCommand("python3 -c \"import base64,sys;sys.stdout.write(base64.b64encode(bytes.fromhex('" +
                                         hex + "')).decode())\"",
                                     &expected),
              0);
    EXPECT_EQ(os.str(), expected);
    c_binary back;
    EXPECT_TRUE(back.from_base64(expected));
    EXPECT_EQ(back, b);
  }
  EXPECT_TRUE(c_binary::is_valid_base64("AAEC AwQ=\n"));
  // "AB==" has the right shape, but B leaves a non-zero bit among the four that the single byte
  // does not use.
  for (const char* bad : {"AAE", "A===", "AA=A", "AB==", "AAE!", "=AAA"}) EXPECT_FALSE(c_binary::is_valid_base64(bad)) << bad;
}

TEST(LmxValues, PatternsAreAnchoredAndEscapingRoundTrips) {
  // In schema patterns $ is an ordinary character. Anchoring must enclose the whole alternation,
  // or "x42" would match through the second branch.
  c_pattern p("a$b|[0-9]{2}");
  EXPECT_TRUE(p.is_match(std::string("a$b")));
  EXPECT_TRUE(p.is_match(std::string("42")));
  EXPECT_FALSE(p.is_match(std::string("x42")));
  std::ostringstream os;
  EXPECT_TRUE(output_convert_to_xml(os, std::wstring(L"<a & \"b\">\r\n")));
  EXPECT_EQ(os.str(), "&lt;a &amp; \"b\"&gt;&#13;\n");
  std::ostringstream attr;
  // Raw tabs and newlines in an attribute are read back as spaces, so they need references here,
  // unlike the newline in element text above.
  EXPECT_TRUE(output_convert_to_xml_attribute(attr, std::wstring(L"\"\t\n")));
  EXPECT_EQ(attr.str(), "&quot;&#9;&#10;");
  std::ostringstream bad;
  EXPECT_FALSE(output_convert_to_xml(bad, std::wstring(L"\x01")));
  EXPECT_FALSE(output_convert_to_xml(bad, std::wstring(1, wchar_t(0xFFFE))));
  EXPECT_EQ(normalise_whitespace(" a\t\n b  ", k_ws_collapse), "a b");
  EXPECT_EQ(normalise_whitespace(" a\t", k_ws_replace), " a ");
}

TEST(LmxValues, ErrorDescriptionsAndCheckRecord) {
  EXPECT_STREQ(get_error_description(elmx_element_missing), "required element missing");
  EXPECT_STRNE(get_error_description(static_cast<elmx_error>(999)), "");
  c_check_tracker top(nullptr, "tns:a");
  c_check_tracker mid(&top, "tns:b");
  // The tracker knows its parent, so the path runs from the outermost name down to the reported
  // one.
  mid.report("tns:c", "file.cpp", 12);
  EXPECT_EQ(global_check_exception::get_path(), "/tns:a/tns:b/tns:c");
  EXPECT_EQ(global_check_exception::get_code_line(), 12);
  EXPECT_STREQ(global_check_exception().what(), "lmx check exception");
}
