// Reading packages: the layer against msiinfo over packages that wixl, msibuild
// and hvda_mkpatch made.
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "installer/installer_test.h"

namespace hvda::test {
namespace {

const std::string kLongValue(700, 'v');

// One package and one patch for the whole suite.
class MsiReading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::string(makeTempDir("msiread"));
    MsiFixture fixture;
    fixture.packageCode = "{0C4D3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A}";
    fixture.properties = {{"MAX_INST_MODE", "0x8000"},
                          {"ISReleaseFlags", "x64"},
                          {"LONGVALUE", kLongValue},
                          {"Quoted", "a \"quoted\" value with blanks"}};
    std::string error;
    ASSERT_TRUE(buildMsi(fixture, package(), &error)) << error;
    MspFixture patch;
    patch.targets = {fixture.productCode, "{11111111-2222-3333-4444-555555555555}"};
    patch.metadata = {{"Halvorn", "EP_PATCH_VER", "7"},
                      {"Halvorn", "EP_PATCH_GRD_VER", "1.0.0"},
                      {"Halvorn", "EP_LONG", kLongValue},
                      {"Halvorn", "EP_NULL", "", true},
                      {"Other", "EP_PATCH_VER", "99"},
                      {"", "DisplayName", "Test patch"}};
    ASSERT_TRUE(buildMsp(patch, patchFile(), &error)) << error;
  }
  static void TearDownTestSuite() { delete folder_; }

  static std::string package() { return *folder_ + "/product.msi"; }
  static std::string patchFile() { return *folder_ + "/patch.msp"; }
  static std::string* folder_;
};
std::string* MsiReading::folder_ = nullptr;

// The value of one row as the agent's package readers query it.
UINT queryValue(const std::wstring& file, LPCWSTR mode, const std::wstring& sql, std::wstring* value, bool* isNull) {
  PMSIHandle database;
  UINT result = MsiOpenDatabaseW(file.c_str(), mode, &database);
  if (result != ERROR_SUCCESS) return result;
  PMSIHandle view;
  if ((result = MsiDatabaseOpenViewW(database, sql.c_str(), &view)) != ERROR_SUCCESS) return result;
  if ((result = MsiViewExecute(view, 0)) != ERROR_SUCCESS) return result;
  PMSIHandle record;
  if ((result = MsiViewFetch(view, &record)) != ERROR_SUCCESS) return result;
  if (isNull != nullptr) *isNull = MsiRecordIsNull(record, 1) != FALSE;
  result = readTwice([&](LPWSTR b, DWORD* s) { return MsiRecordGetStringW(record, 1, b, s); }, value);
  MsiViewClose(view);
  return result;
}

TEST_F(MsiReading, PropertiesAgreeWithMsiinfo) {
  const auto rows = msiinfoRows(package(), "Property");
  ASSERT_GE(rows.size(), 8u);
  PMSIHandle session;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenPackageW(widen(package()).c_str(), &session));
  for (const auto& row : rows) {
    ASSERT_EQ(2u, row.size());
    SCOPED_TRACE(row[0]);
    std::wstring byQuery;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              queryValue(widen(package()), MSIDBOPEN_READONLY,
                         L"Select `Value` From Property WHERE `Property`='" + widen(row[0]) + L"'", &byQuery, nullptr));
    EXPECT_EQ(widen(row[1]), byQuery);
    std::wstring bySession;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              readTwice([&](LPWSTR b, DWORD* s) { return MsiGetPropertyW(session, widen(row[0]).c_str(), b, s); },
                        &bySession));
    EXPECT_EQ(widen(row[1]), bySession);
  }
  // The package code comes from the summary, as msibuild fixed it.
  std::wstring packageCode;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            readTwice([&](LPWSTR b, DWORD* s) { return MsiGetPropertyW(session, L"PackageCode", b, s); }, &packageCode));
  EXPECT_EQ(L"{0C4D3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A}", packageCode);
  // An absent property is the empty value, not an error.
  WCHAR buffer[8] = L"x";
  DWORD size = 8;
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiGetPropertyW(session, L"NoSuchProperty", buffer, &size));
  EXPECT_EQ(0u, size);
  EXPECT_STREQ(L"", buffer);
}

TEST_F(MsiReading, SummaryAgreesWithMsiinfo) {
  const std::string out = commandOutput("msiinfo suminfo " + shellQuote(package()));
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  ASSERT_FALSE(fields.empty()) << out;
  PMSIHandle summary;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiGetSummaryInformationW(0, widen(package()).c_str(), 0, &summary));
  const struct {
    UINT pid;
    const char* name;
  } texts[] = {{PID_TITLE, "Title"},       {PID_SUBJECT, "Subject"},   {PID_AUTHOR, "Author"},
               {PID_KEYWORDS, "Keywords"}, {PID_COMMENTS, "Comments"}, {PID_TEMPLATE, "Template"},
               {PID_REVNUMBER, "Revision number (UUID)"},           {PID_APPNAME, "Application"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    std::wstring value;
    UINT type = 0;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              readTwice([&](LPWSTR b, DWORD* s) {
                return MsiSummaryInfoGetPropertyW(summary, t.pid, &type, nullptr, nullptr, b, s);
              }, &value));
    EXPECT_EQ(static_cast<UINT>(VT_LPSTR), type);
    EXPECT_EQ(widen(fields[t.name]), value);
  }
  const struct {
    UINT pid;
    const char* name;
  } numbers[] = {{PID_PAGECOUNT, "Version"}, {PID_WORDCOUNT, "Source"}, {PID_SECURITY, "Security"}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.name);
    UINT type = 0;
    INT value = -1;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              MsiSummaryInfoGetPropertyW(summary, n.pid, &type, &value, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<UINT>(VT_I4), type);
    EXPECT_EQ(fields[n.name].substr(0, fields[n.name].find(' ')), std::to_string(value));
  }
  UINT type = 0;
  FILETIME created{};
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiSummaryInfoGetPropertyW(summary, PID_CREATE_DTM, &type, nullptr, &created, nullptr, nullptr));
  EXPECT_EQ(static_cast<UINT>(VT_FILETIME), type);
  // Created today: within a day of now, in 100 ns units since 1601.
  const uint64_t ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count() +
                                             11644473600LL) *
                       10000000ull;
  EXPECT_LT(ticks > now ? ticks - now : now - ticks, 86400ull * 10000000ull);
  // A property the package does not have is empty.
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiSummaryInfoGetPropertyW(summary, PID_LASTPRINTED, &type, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<UINT>(VT_EMPTY), type);
}

// The patch metadata rows, read as patch records are: absent rows, NULL
// against empty, values past the first buffer, another company's rows.
TEST_F(MsiReading, PatchMetadataAgreesWithMsiinfo) {
  std::map<std::pair<std::string, std::string>, std::string> expected;
  for (const auto& row : msiinfoRows(patchFile(), "MsiPatchMetadata")) {
    ASSERT_EQ(3u, row.size());
    expected[{row[0], row[1]}] = row[2];
  }
  ASSERT_EQ(6u, expected.size());
  const struct {
    const char* company;
    const char* property;
    UINT result;
    bool isNull;
  } cases[] = {
      {"Halvorn", "EP_PATCH_VER", ERROR_SUCCESS, false},      {"Halvorn", "EP_PATCH_GRD_VER", ERROR_SUCCESS, false},
      {"Halvorn", "EP_LONG", ERROR_SUCCESS, false},           {"Halvorn", "EP_NULL", ERROR_SUCCESS, true},
      {"Halvorn", "EP_TARGETS", ERROR_NO_MORE_ITEMS, false},  {"Other", "EP_PATCH_VER", ERROR_SUCCESS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.company) + "/" + c.property);
    std::wstring value = L"unchanged";
    bool isNull = false;
    const std::wstring sql = L"Select `Value` From `MsiPatchMetadata` WHERE `Company`='" + widen(c.company) +
                             L"' AND `Property`='" + widen(c.property) + L"'";
    ASSERT_EQ(c.result, queryValue(widen(patchFile()), MSIDBOPEN_PATCHFILE, sql, &value, &isNull));
    if (c.result != ERROR_SUCCESS) continue;
    EXPECT_EQ(c.isNull, isNull);
    EXPECT_EQ(widen(expected[{c.company, c.property}]), value);
  }
  EXPECT_EQ(widen(kLongValue), widen(expected[{"Halvorn", "EP_LONG"}]));
  // The patch's summary names its targets and its code.
  PMSIHandle database;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiOpenDatabaseW(widen(patchFile()).c_str(), MSIDBOPEN_PATCHFILE, &database));
  PMSIHandle summary;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiGetSummaryInformationW(database, nullptr, 0, &summary));
  std::wstring targets;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), readTwice([&](LPWSTR b, DWORD* s) {
              return MsiSummaryInfoGetPropertyW(summary, PID_TEMPLATE, nullptr, nullptr, nullptr, b, s);
            }, &targets));
  EXPECT_EQ(L"{6A1D0C57-3E4B-4F0A-9B1C-1D2E3F405162};{11111111-2222-3333-4444-555555555555}", targets);
}

// The buffer protocol, one row per buffer the caller may hand in.
TEST_F(MsiReading, StringAnswersFollowTheBufferProtocol) {
  PMSIHandle session;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenPackageW(widen(package()).c_str(), &session));
  const DWORD length = static_cast<DWORD>(kLongValue.size());
  const struct {
    bool nullBuffer;
    DWORD size;
    UINT result;
    size_t copied;  // characters before the terminating zero
  } cases[] = {
      {true, 0, ERROR_SUCCESS, 0},            {false, 0, ERROR_MORE_DATA, 0},
      {false, 1, ERROR_MORE_DATA, 0},         {false, 260, ERROR_MORE_DATA, 259},
      {false, length, ERROR_MORE_DATA, length - 1}, {false, length + 1, ERROR_SUCCESS, length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::wstring buffer(length + 8, L'#');
    DWORD size = c.size;
    EXPECT_EQ(c.result, MsiGetPropertyW(session, L"LONGVALUE", c.nullBuffer ? nullptr : buffer.data(), &size));
    EXPECT_EQ(length, size);
    if (!c.nullBuffer && c.size > 0) {
      EXPECT_EQ(std::wstring(c.copied, L'v'), std::wstring(buffer.c_str()));
    }
    if (c.size == 0 && !c.nullBuffer) {
      EXPECT_EQ(L'#', buffer[0]);  // nothing written
    }
  }
  // A quoted value with blanks is one value.
  std::wstring quoted;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            readTwice([&](LPWSTR b, DWORD* s) { return MsiGetPropertyW(session, L"Quoted", b, s); }, &quoted));
  EXPECT_EQ(L"a \"quoted\" value with blanks", quoted);
}

TEST_F(MsiReading, RecordsAndFormatting) {
  PMSIHandle record(MsiCreateRecord(3));
  ASSERT_NE(0u, static_cast<MSIHANDLE>(record));
  EXPECT_EQ(3u, MsiRecordGetFieldCount(record));
  EXPECT_TRUE(MsiRecordIsNull(record, 1));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiRecordSetStringW(record, 1, L"1603"));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiRecordSetInteger(record, 2, 42));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiRecordSetStringW(record, 3, L""));
  EXPECT_TRUE(MsiRecordIsNull(record, 3));  // the empty string is null
  EXPECT_EQ(1603, MsiRecordGetInteger(record, 1));
  EXPECT_EQ(MSI_NULL_INTEGER, MsiRecordGetInteger(record, 3));
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_PARAMETER), MsiRecordSetStringW(record, 4, L"x"));

  PMSIHandle session;
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenPackageW(widen(package()).c_str(), &session));
  const struct {
    const wchar_t* format;  // null: no template
    MSIHANDLE install;
    const wchar_t* expected;
  } cases[] = {
      {L"Error [1]. Field two is [2].", 0, L"Error 1603. Field two is 42."},
      {nullptr, 0, L"1: 1603 2: 42 3:  "},
      {L"[\\[]1[\\]] [9] [ProductVersion]", 0, L"[1]  [ProductVersion]"},
      {L"[ProductVersion]/[MAX_INST_MODE]/[Missing]", session, L"1.0.0/0x8000/"},
      {L"open [1", 0, L"open [1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiRecordSetStringW(record, 0, c.format));
    std::wstring text;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              readTwice([&](LPWSTR b, DWORD* s) { return MsiFormatRecordW(c.install, record, b, s); }, &text));
    EXPECT_EQ(c.expected, text);
  }
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_HANDLE), MsiFormatRecordW(0, 0, nullptr, nullptr));
}

TEST_F(MsiReading, FailuresGiveTheirCodes) {
  PMSIHandle database;
  EXPECT_EQ(static_cast<UINT>(ERROR_OPEN_FAILED),
            MsiOpenDatabaseW(widen(*folder_ + "/missing.msi").c_str(), MSIDBOPEN_READONLY, &database));
  const std::string text = *folder_ + "/text.msi";
  writeFile(text, std::string(4096, 'x'));
  EXPECT_EQ(static_cast<UINT>(ERROR_OPEN_FAILED), MsiOpenDatabaseW(widen(text).c_str(), MSIDBOPEN_READONLY, &database));
  // A named pipe is refused without waiting for a writer.
  const std::string fifo = *folder_ + "/fifo.msi";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(static_cast<UINT>(ERROR_OPEN_FAILED), MsiOpenDatabaseW(widen(fifo).c_str(), MSIDBOPEN_READONLY, &database));
  // A product package is not a patch.
  EXPECT_EQ(static_cast<UINT>(ERROR_OPEN_FAILED),
            MsiOpenDatabaseW(widen(package()).c_str(), MSIDBOPEN_PATCHFILE, &database));
  PMSIHandle session;
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_PACKAGE_OPEN_FAILED),
            MsiOpenPackageW(widen(*folder_ + "/missing.msi").c_str(), &session));
  EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_PACKAGE_INVALID), MsiOpenPackageW(widen(text).c_str(), &session));

  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenDatabaseW(widen(package()).c_str(), MSIDBOPEN_READONLY, &database));
  PMSIHandle view;
  EXPECT_EQ(static_cast<UINT>(ERROR_BAD_QUERY_SYNTAX), MsiDatabaseOpenViewW(database, L"Select From Where", &view));
  EXPECT_EQ(static_cast<UINT>(ERROR_BAD_QUERY_SYNTAX),
            MsiDatabaseOpenViewW(database, L"SELECT `Value` FROM `NoSuchTable`", &view));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
            MsiDatabaseOpenViewW(database, L"SELECT `Property` FROM `Property` WHERE `Property`=?", &view));
  PMSIHandle record;
  EXPECT_EQ(static_cast<UINT>(ERROR_FUNCTION_FAILED), MsiViewFetch(view, &record));
  // A parameter record selects the row.
  PMSIHandle parameters(MsiCreateRecord(1));
  MsiRecordSetStringW(parameters, 1, L"ProductCode");
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiViewExecute(view, parameters));
  ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiViewFetch(view, &record));
  EXPECT_EQ(static_cast<UINT>(ERROR_NO_MORE_ITEMS), MsiViewFetch(view, &record));
  EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiViewClose(view));

  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_HANDLE), MsiCloseHandle(987654321));
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_HANDLE), MsiViewExecute(database, 0));  // not a view
  DWORD size = 4;
  WCHAR buffer[4];
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_HANDLE), MsiGetPropertyW(database, L"ProductCode", buffer, &size));
}

}  // namespace
}  // namespace hvda::test
