/*
 * Reads INI files through the Windows profile calls and checks the text, counts, numbers and lists
 * that come back. The fixture writes one sample file into a temporary folder before each of its
 * tests and keeps its wide path for the calls, so every expected value there depends on that
 * sample text. The encoding test stands apart: it writes the same content in four encodings, then
 * reads a bare file name out of the Windows folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

// Mixes CRLF and LF line ends, a key before any section, a key without "=", and a section repeated
// in another case. Changing a line here shifts the expected lists and cut lengths below.
const char kIni[] =
    "; settings of the agent\r\n"
    "orphan=before any section\r\n"
    "[General]\r\n"
    "  Server = mgmt.example.test  \r\n"
    "Port=8443\r\n"
    "Hex=0x1F\r\n"
    "Negative=-5\r\n"
    "Empty=\r\n"
    "Quoted=\"  padded  \"\r\n"
    "; a comment\r\n"
    "flag\r\n"
    "[Proxy]\n"
    "Host=proxy.test\n"
    "[general]\n"
    "Server=second section is ignored\n";

// Makes embedded NULs visible as "|". The count is explicit because a plain conversion would stop
// at the first NUL; callers pass n + 1 to include the closing NUL that the returned count omits.
std::wstring listOf(const std::vector<WCHAR>& buffer, DWORD count) {
  std::wstring out(buffer.data(), count);
  for (auto& c : out) {
    if (c == L'\0') c = L'|';
  }
  return out;
}

class Ini : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = hvda::test::makeTempDir() + "/agent.ini";
    hvda::test::writeFile(path_, kIni);
    file_ = hvda::platform::fromUtf8(path_);
  }
  std::string path_;
  std::wstring file_;
};

}  // namespace

TEST_F(Ini, StringsWithCaseTrimQuotesDefaultsAndTruncation) {
  WCHAR buffer[64];
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* def;
    const wchar_t* expected;
  };
  // Lookups ignore case, the first of two equal sections wins, one pair of quotes is stripped but
  // the blanks inside stay, and a default loses its trailing blanks. An empty value is found, so
  // it does not fall back to the default.
  const Case cases[] = {
      {L"General", L"Server", L"d", L"mgmt.example.test"},
      {L"GENERAL", L"server", L"d", L"mgmt.example.test"},
      {L"General", L"Quoted", L"d", L"  padded  "},
      {L"General", L"Empty", L"d", L""},
      {L"General", L"Missing", L"def  ", L"def"},
      {L"General", L"Missing", nullptr, L""},
      {L"Nowhere", L"Server", L"d", L"d"},
      {L"Proxy", L"host", L"d", L"proxy.test"},
      {L"General", L"orphan", L"d", L"d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.expected));
    DWORD n = GetPrivateProfileStringW(c.section, c.key, c.def, buffer, 64, file_.c_str());
    EXPECT_EQ(std::wstring(buffer), c.expected);
    EXPECT_EQ(n, std::wstring(c.expected).size());
  }
  // A value that does not fit: cut, terminated, size - 1.
  EXPECT_EQ(GetPrivateProfileStringW(L"General", L"Server", L"", buffer, 5, file_.c_str()), 4u);
  EXPECT_EQ(std::wstring(buffer), L"mgmt");
  // With size 0 there is no room even for a terminator, so the count is 0.
  EXPECT_EQ(GetPrivateProfileStringW(L"General", L"Server", L"", buffer, 0, file_.c_str()), 0u);
  // A missing file gives the default.
  EXPECT_EQ(GetPrivateProfileStringW(L"General", L"Server", L"dflt", buffer, 64,
                                     (file_ + L".none").c_str()),
            4u);
  EXPECT_EQ(std::wstring(buffer), L"dflt");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Ini, ListsEndWithTwoNulsAndAreCutToSizeLessTwo) {
  // The filler proves that the terminators were written by the call and were not there before.
  std::vector<WCHAR> buffer(256, L'#');
  DWORD n = GetPrivateProfileSectionNamesW(buffer.data(), 256, file_.c_str());
  EXPECT_EQ(listOf(buffer, n + 1), L"General|Proxy|general||");
  n = GetPrivateProfileStringW(nullptr, nullptr, L"", buffer.data(), 256, file_.c_str());
  EXPECT_EQ(listOf(buffer, n + 1), L"General|Proxy|general||");
  n = GetPrivateProfileStringW(L"proxy", nullptr, L"", buffer.data(), 256, file_.c_str());
  EXPECT_EQ(listOf(buffer, n + 1), L"Host||");
  // Whole lines keep their quotes here, unlike a single string read. Comments are dropped and
  // blanks around key and value are trimmed.
  n = GetPrivateProfileSectionW(L"General", buffer.data(), 256, file_.c_str());
  EXPECT_EQ(listOf(buffer, n + 1),
            L"Server=mgmt.example.test|Port=8443|Hex=0x1F|Negative=-5|Empty=|Quoted=\"  padded  \"|flag||");

  std::fill(buffer.begin(), buffer.end(), L'#');
  // Twelve characters leave ten for text: "General", its NUL and "Pr", followed by two NULs.
  n = GetPrivateProfileSectionNamesW(buffer.data(), 12, file_.c_str());
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(listOf(buffer, 12), L"General|Pr||");
  n = GetPrivateProfileSectionW(L"Proxy", buffer.data(), 8, file_.c_str());
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(listOf(buffer, 8), L"Host=p||");
  // Nothing found: an empty list.
  std::fill(buffer.begin(), buffer.end(), L'#');
  EXPECT_EQ(GetPrivateProfileSectionW(L"None", buffer.data(), 8, file_.c_str()), 0u);
  EXPECT_EQ(buffer[0], L'\0');
  EXPECT_EQ(buffer[1], L'\0');
}

TEST_F(Ini, Integers) {
  EXPECT_EQ(GetPrivateProfileIntW(L"General", L"Port", 1, file_.c_str()), 8443u);
  EXPECT_EQ(GetPrivateProfileIntW(L"General", L"Hex", 1, file_.c_str()), 31u);
  EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(L"General", L"Negative", 1, file_.c_str())), -5);
  // An empty value yields the default 7, while text that is no number yields 0.
  EXPECT_EQ(GetPrivateProfileIntW(L"General", L"Empty", 7, file_.c_str()), 7u);
  EXPECT_EQ(GetPrivateProfileIntW(L"General", L"Server", 7, file_.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(L"General", L"Missing", 7, file_.c_str()), 7u);
}

TEST(IniEncoding, Utf16Utf8AnsiAndTheWindowsFolder) {
  std::string dir = hvda::test::makeTempDir();
  const std::wstring text = L"[S\u00e9ction]\r\nK\u00e9y=Gr\u00fc\u00df \u20ac\r\n";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"utf16.ini", "\xFF\xFE" + hvda::platform::toUtf16le(text)},
      {"utf8bom.ini", "\xEF\xBB\xBF" + hvda::platform::toUtf8(text)},
      {"utf8.ini", hvda::platform::toUtf8(text)},
      {"ansi.ini", hvda::platform::toAnsi(text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hvda::test::writeFile(dir + "/" + c.name, c.bytes);
    std::wstring file = hvda::platform::fromUtf8(dir + "\\" + c.name);
    WCHAR buffer[32];
    // The count is in characters, not bytes: six in every encoding. Section and key differ from
    // the file in the case of an accented letter, so case folding must reach beyond ASCII.
    EXPECT_EQ(GetPrivateProfileStringW(L"S\u00c9CTION", L"k\u00e9y", L"", buffer, 32, file.c_str()), 6u);
    EXPECT_EQ(std::wstring(buffer), L"Gr\u00fc\u00df \u20ac");
  }
  // A bare name is looked for in the Windows folder.
  std::string windows = hvda::platform::machineRoot() + "/Windows";
  ::mkdir(windows.c_str(), 0777);
  hvda::test::writeFile(windows + "/win.ini", "[a]\nb=c\n");
  WCHAR buffer[8];
  EXPECT_EQ(GetPrivateProfileStringW(L"a", L"b", L"", buffer, 8, L"win.ini"), 1u);
  EXPECT_EQ(std::wstring(buffer), L"c");
}
