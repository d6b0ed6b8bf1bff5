// The installer's command-line quoting.
#include "installer/installer_test.h"

namespace hvda::test {
namespace {

using hvda::platform::MsiCommandLineProperty;

TEST(MsiCommandLine, PairsAndQuoting) {
  const struct {
    const wchar_t* line;
    bool ok;
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
  } cases[] = {
      {L"", true, {}},
      {L"  REBOOT=R PARENTHVDA=1 ", true, {{L"REBOOT", L"R"}, {L"PARENTHVDA", L"1"}}},
      {L"REINSTALL=DUMMY REINSTALLMODE=oums", true, {{L"REINSTALL", L"DUMMY"}, {L"REINSTALLMODE", L"oums"}}},
      {L"UNINST_PASSWORD=\"a b\" X=1", true, {{L"UNINST_PASSWORD", L"a b"}, {L"X", L"1"}}},
      {L"P=\"say \"\"hi\"\" now\"", true, {{L"P", L"say \"hi\" now"}}},
      {L"P=\"\" Q=x", true, {{L"P", L""}, {L"Q", L"x"}}},
      {L"P= Q=x", true, {{L"P", L""}, {L"Q", L"x"}}},
      {L"P=a\"b c\"d", true, {{L"P", L"ab cd"}}},
      {L"P=\"open", false, {}},
      {L"=value", false, {}},
      {L"NOEQUALS", false, {}},
      {L"A=1 B", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    std::vector<MsiCommandLineProperty> parsed;
    ASSERT_EQ(c.ok, hvda::platform::parseMsiCommandLine(c.line, &parsed));
    ASSERT_EQ(c.pairs.size(), parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(c.pairs[i].first, parsed[i].name);
      EXPECT_EQ(c.pairs[i].second, parsed[i].value);
    }
  }
}

// A value with blanks or quotes stays one value when quoted for the line.
TEST(MsiCommandLine, QuotedValuesRoundTrip) {
  const std::wstring values[] = {L"plain", L"", L"two words", L"\"", L"a\"b", L"x=\"y z\" W=1", L" lead", L"tab\there",
                                 L"\"\"", L"end\""};
  for (const std::wstring& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    const std::wstring line = L"UNINST_PASSWORD=" + hvda::platform::quoteMsiValue(value) + L" REBOOT=R";
    std::vector<MsiCommandLineProperty> parsed;
    ASSERT_TRUE(hvda::platform::parseMsiCommandLine(line, &parsed));
    ASSERT_EQ(2u, parsed.size());
    EXPECT_EQ(value, parsed[0].value);
    EXPECT_EQ(L"R", parsed[1].value);
  }
  EXPECT_EQ(L"plain", hvda::platform::quoteMsiValue(L"plain"));
}

}  // namespace
}  // namespace hvda::test
