#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <memory>
#include <sstream>

#include "common/win_helpers.h"
#include "support/test_env.h"

TEST(WinHelpers, GuidStreams) {
  std::wistringstream in(L"  {6B29FC40-CA47-1067-B31D-00DD010662DA} rest");
  GUID g{};
  ReadGuid(in, g);
  EXPECT_EQ(0x6B29FC40u, g.Data1);
  std::wstring rest;
  in >> rest;
  EXPECT_EQ(L"rest", rest);
  std::wostringstream out;
  WriteGuid(out, g);
  EXPECT_EQ(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", out.str());

  for (const wchar_t* bad : {L"6B29FC40-CA47-1067-B31D-00DD010662DA", L"{nonsense}", L""}) {
    std::wistringstream badIn(bad);
    try {
      ReadGuid(badIn, g);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("unable to convert GUID", e.what());
    }
  }
}

TEST(WinHelpers, ErrorTexts) {
  EXPECT_EQ(L"Init  hResult = 0 (0x00000000), description = The operation completed successfully.\r\n",
            HResultText(L"Init", S_OK));
  EXPECT_EQ(L"Call  hResult = -2147467259 (0x80004005), description = Unspecified error\r\n",
            HResultText(L"Call", E_FAIL));
  EXPECT_EQ("Call  hResult = -2147024891 (0x80070005), description = Access is denied.\r\n",
            HResultTextNarrow(L"Call", E_ACCESSDENIED));
  EXPECT_EQ(L"Open:  error = 2 (0x00000002), description = The system cannot find the file specified.\r\n",
            Win32ErrorText(L"Open", ERROR_FILE_NOT_FOUND));
  // A number without a text gives an empty description.
  EXPECT_EQ(L"X:  error = 987654 (0x000F1206), description = ", Win32ErrorText(L"X", 987654));
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(L"Access is denied.\r\n", LastErrorText());
  EXPECT_EQ(L"", SystemMessageText(987654));
}

TEST(WinHelpers, Conversions) {
  EXPECT_EQ("a?b", ToNarrow(L"a\u4e00b"));
  EXPECT_EQ("caf\xe9", ToNarrow(std::wstring(L"caf\u00e9")));
  EXPECT_EQ(L"caf\u00e9", ToWide("caf\xe9"));
  EXPECT_EQ(L"\u20ac", ToWide(std::string("\x80")));
  EXPECT_EQ(L"", ToWide(static_cast<const char*>(nullptr)));
  EXPECT_EQ("", ToNarrow(static_cast<const wchar_t*>(nullptr)));
  EXPECT_EQ("", ToNarrow(L""));
  CComBSTR bstr(L"com text");
  EXPECT_EQ(L"com text", FromComString(bstr));
  EXPECT_EQ("com text", ToNarrow(bstr));
  EXPECT_EQ(L"", FromComString(CComBSTR()));
  EXPECT_EQ(L"", FromComString(static_cast<const wchar_t*>(nullptr)));
}

TEST(WinHelpers, SplitStringTable) {
  struct Case {
    const wchar_t* text;
    const wchar_t* delimiters;
    std::vector<std::wstring> pieces;
  } cases[] = {
      {L"a,,b,", L",", {L"a", L"b"}},
      {L"", L",", {}},
      {L"one two;three", L" ;", {L"one", L"two", L"three"}},
      {L",,,", L",", {}},
      {L"whole", L",", {L"whole"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pieces, SplitString(c.text, c.delimiters)) << c.text;
}

TEST(WinHelpers, PathPiecesWithBothSeparators) {
  struct Case {
    const wchar_t* path;
    const wchar_t *drive, *folder, *title, *extension, *folderOf;
  } cases[] = {
      {L"C:\\dir\\sub\\file.txt", L"C:", L"\\dir\\sub\\", L"file", L".txt", L"C:\\dir\\sub\\"},
      {L"/opt/hvda/hvda.log.1", L"", L"/opt/hvda/", L"hvda.log", L".1", L"/opt/hvda/"},
      {L"mixed\\a/b.c", L"", L"mixed\\a/", L"b", L".c", L"mixed\\a/"},
      {L"noext", L"", L"", L"noext", L"", L""},
      {L"dir/.hidden", L"", L"dir/", L"", L".hidden", L"dir/"},
      {L"D:name.ini", L"D:", L"", L"name", L".ini", L"D:/"},
      {L"", L"", L"", L"", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::wstring drive, folder, name, extension;
    SplitPath(c.path, drive, folder, name, extension);
    EXPECT_EQ(c.drive, drive);
    EXPECT_EQ(c.folder, folder);
    EXPECT_EQ(c.title, name);
    EXPECT_EQ(c.extension, extension);
    EXPECT_EQ(c.title, FileTitle(c.path));
    EXPECT_EQ(c.extension, FileExtension(c.path));
    EXPECT_EQ(std::wstring(c.title) + c.extension, FileNameOfPath(c.path));
    EXPECT_EQ(c.folderOf, FolderOfPath(c.path));
  }
  // A piece longer than the fixed buffers gives an empty result, never a fault.
  std::wstring longName = L"/x/" + std::wstring(300, L'a') + L".txt";
  EXPECT_EQ(L"", FileTitle(longName));

  std::wstring made;
  MakePath(made, L"C:", L"\\dir", L"file", L"txt");
  EXPECT_EQ(L"C:\\dir/file.txt", made);
  MakePath(made, L"", L"/var/lib/", L"hvda", L".db");
  EXPECT_EQ(L"/var/lib/hvda.db", made);
  MakePath(made, L"", L"", L"plain", L"");
  EXPECT_EQ(L"plain", made);
}

TEST(WinHelpers, AddBackslashAndModuleFolder) {
  struct Case {
    const wchar_t *in, *out;
  } cases[] = {{L"", L""}, {L"dir", L"dir/"}, {L"dir\\", L"dir\\"}, {L"dir/", L"dir/"}};
  for (const auto& c : cases) {
    std::wstring path = c.in;
    AddBackslash(path);
    EXPECT_EQ(c.out, path);
  }
  std::wstring program = hvda::platform::fromUtf8(hvda::test::programDir());
  EXPECT_EQ(program, ModuleFolder());
  EXPECT_EQ(0u, ModuleFileName().rfind(program + L"/", 0));
}

// The module file name is read into 260 characters: a path that fills them is
// cut by the read, and a cut path is no path, so the result is empty.
TEST(WinHelpers, ModuleFileNameOfALoadedLibrary) {
  const std::string base = hvda::test::makeTempDir("module");
  // A copy of the test server at a path of exactly `length` characters (0: a short one).
  auto copyAt = [&](size_t length) {
    if (length == 0) length = base.size() + 20;
    std::string folder = base + "/" + std::to_string(length);
    while (length - folder.size() > 200) folder += "/" + std::string(100, 'd');
    std::filesystem::create_directories(folder);
    std::string path = folder + "/" + std::string(length - folder.size() - 4, 'm') + ".so";
    std::filesystem::copy_file(HVDA_TEST_COM_SERVER, path);
    return path;
  };
  struct Case {
    size_t length;
    bool whole;
  } cases[] = {{0, true}, {259, true}, {260, false}, {261, false}, {400, false}};
  for (const auto& c : cases) {
    std::string path = copyAt(c.length);
    SCOPED_TRACE(path.size());
    if (c.length != 0) {
      ASSERT_EQ(c.length, path.size());
    }
    std::wstring wide = hvda::platform::fromUtf8(path);
    HMODULE module = LoadLibraryW(wide.c_str());
    ASSERT_NE(nullptr, module) << GetLastError();
    std::wstring name = ModuleFileName(module);
    std::wstring folder = ModuleFolder(module);
    FreeLibrary(module);
    EXPECT_EQ(c.whole ? wide : L"", name);
    EXPECT_EQ(c.whole ? wide.substr(0, wide.rfind(L'/')) : L"", folder);
  }
}

TEST(WinHelpers, NameAndPathValidity) {
  struct Case {
    const wchar_t* name;
    bool valid;
  } names[] = {
      {L"...", false}, {L"a:b", false},  {L"a\tb", false}, {L".a", true},   {L"", false},
      {L"ok.txt", true}, {L"a*b", false}, {L"a/b", false},  {L"a\\b", false}, {L"..", false},
  };
  for (const auto& c : names) EXPECT_EQ(c.valid, IsValidFileName(c.name)) << c.name;
  EXPECT_TRUE(IsDotOrDotDot(L"."));
  EXPECT_TRUE(IsDotOrDotDot(L".."));
  EXPECT_FALSE(IsDotOrDotDot(L"..."));

  struct PathCase {
    std::wstring path;
    bool valid;
  } paths[] = {
      {L".", true},
      {L"..", true},
      {L"1:\\dir\\file", false},
      {L"C:\\dir\\file.txt", true},
      {L"/var/lib/hvda/registry.db", true},
      {L"dir/../file", true},
      {L"dir\\bad|piece\\file", false},
      {L"\\\\server\\share\\file", true},
      {L"dir\\file?", false},
      {L"", false},
      {L"C:\\" + std::wstring(258, L'a'), false},  // 261 characters
      {L"C:\\" + std::wstring(257, L'a'), true},   // 260 characters
  };
  for (const auto& c : paths) EXPECT_EQ(c.valid, IsValidPath(c.path)) << hvda::platform::toUtf8(c.path);
}

TEST(WinHelpers, FileExistsAndWhatThrows) {
  std::string dir = hvda::test::makeTempDir("exists");
  hvda::test::writeFile(dir + "/file", "x");
  std::wstring wdir = hvda::platform::fromUtf8(dir);
  EXPECT_TRUE(FileExists(wdir + L"\\file"));
  EXPECT_TRUE(FileExists(wdir));
  EXPECT_FALSE(FileExists(wdir + L"/missing"));
  EXPECT_FALSE(FileExists(wdir + L"/no/such/folder/file"));
  // An error other than not-found (here a name too long for the file system) throws.
  try {
    FileExists(wdir + L"/" + std::wstring(300, L'n'));
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).rfind("GetFileAttributes(", 0)) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find(") failed:  error = ")) << e.what();
  }
  EXPECT_EQ(hvda::platform::fromUtf8(std::filesystem::current_path().string()), GetWorkingDirectory());
}

TEST(WinHelpers, EnvironmentAndTemporaryNames) {
  setenv("HVDA_HELPER_VAR", "value-of-var", 1);
  std::wstring out = L"stale";
  EXPECT_EQ(0u, ExpandEnvironment(L"[%HVDA_HELPER_VAR%] %NO_SUCH_VAR_X%", out));
  EXPECT_EQ(L"[value-of-var] %NO_SUCH_VAR_X%", out);
  std::wstring longValue(1000, L'v');
  SetEnvironmentVariableW(L"HVDA_LONG_VAR", longValue.c_str());
  EXPECT_EQ(0u, ExpandEnvironment(L"%HVDA_LONG_VAR%", out));
  EXPECT_EQ(longValue, out);
  EXPECT_EQ(1000u, EnvironmentVariable(L"HVDA_LONG_VAR", out));
  EXPECT_EQ(longValue, out);
  EXPECT_EQ(0u, EnvironmentVariable(L"HVDA_MISSING_VAR", out));
  EXPECT_EQ(L"", out);

  std::string dir = hvda::test::makeTempDir("temp");
  std::wstring name;
  UINT used = TempFileNameIn(hvda::platform::fromUtf8(dir), L"hv", 0, name);
  EXPECT_NE(0u, used);
  EXPECT_TRUE(FileExists(name));
  std::wstring longFolder = L"/" + std::wstring(246, L'f');
  name = L"stale";
  EXPECT_EQ(0u, TempFileNameIn(longFolder, L"hv", 0, name));
  EXPECT_EQ(L"", name);
  name.clear();
  EXPECT_EQ(0x1234u, TempFileName(L"hv", 0x1234, name));
  EXPECT_NE(std::wstring::npos, name.find(L"hv1234.tmp")) << hvda::platform::toUtf8(name);
  EXPECT_FALSE(SystemFolder().empty());
}

TEST(WinHelpers, IniSectionsAndStrings) {
  std::string dir = hvda::test::makeTempDir("ini");
  std::string path = dir + "/settings.ini";
  hvda::test::writeFile(path,
                        "[General]\r\nName=Agent\r\nPort = 443\r\n\r\n[Servers]\r\nprimary=one.example\r\n"
                        "secondary=two.example\r\n[Empty]\r\n");
  std::wstring file = hvda::platform::fromUtf8(path);
  std::list<std::wstring> names;
  IniSectionNames(file, names);
  EXPECT_EQ((std::list<std::wstring>{L"General", L"Servers", L"Empty"}), names);
  std::list<std::wstring> lines;
  IniSection(L"servers", file, lines);
  EXPECT_EQ((std::list<std::wstring>{L"primary=one.example", L"secondary=two.example"}), lines);
  IniSection(L"Empty", file, lines);
  EXPECT_TRUE(lines.empty());
  std::wstring value;
  EXPECT_EQ(5u, IniString(L"GENERAL", L"name", L"dflt", file, value));
  EXPECT_EQ(L"Agent", value);
  IniString(L"General", L"missing", L"dflt", file, value);
  EXPECT_EQ(L"dflt", value);
  // A value longer than the first buffer grows it.
  std::string big(2000, 'z');
  hvda::test::writeFile(path, "[Big]\r\nkey=" + big + "\r\n");
  EXPECT_EQ(2000u, IniString(L"Big", L"key", L"", file, value));
  EXPECT_EQ(hvda::platform::fromUtf8(big), value);

  std::list<std::wstring> list;
  const wchar_t multi[] = L"a\0bc\0\0ignored";
  MultiStringToList(multi, 13, list);
  EXPECT_EQ((std::list<std::wstring>{L"a", L"bc"}), list);
  list.clear();
  MultiStringToList(L"", 0, list);
  EXPECT_TRUE(list.empty());
}

// A list from outside that is cut at its length, with or without its closing
// terminators, gives exactly the strings that lie inside that length.
TEST(WinHelpers, MultiStringsEndingWithoutDoubleTerminator) {
  struct Case {
    std::wstring buffer;  // exactly `length` characters, on the heap
    std::list<std::wstring> strings;
  } cases[] = {
      {std::wstring(L"ab\0cd", 5), {L"ab", L"cd"}},         // last string unterminated
      {std::wstring(L"ab\0cd\0", 6), {L"ab", L"cd"}},      // one terminator, no empty string
      {std::wstring(L"ab", 2), {L"ab"}},
      {std::wstring(L"ab\0", 3), {L"ab"}},
      {std::wstring(L"\0ab\0", 4), {}},                     // an empty first string ends the list
      {std::wstring(L"a\0\0b", 4), {L"a"}},
      {std::wstring(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer.size());
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[c.buffer.size() + 1]);
    std::copy(c.buffer.begin(), c.buffer.end(), buffer.get());
    std::list<std::wstring> list;
    MultiStringToList(buffer.get(), c.buffer.size(), list);
    EXPECT_EQ(c.strings, list);
  }
}

// Lists and values whose length lies around the first buffer (512 characters:
// the answer that means "cut" is 510 for lists and 511 for values) are read whole.
TEST(WinHelpers, IniListsAndValuesAroundTheFirstBuffer) {
  std::string path = hvda::test::makeTempDir("ini-sizes") + "/sizes.ini";
  std::wstring file = hvda::platform::fromUtf8(path);
  for (size_t n : {508u, 509u, 510u, 511u, 512u, 513u, 1022u, 1023u, 5000u}) {
    SCOPED_TRACE(n);
    // The names list is the long name, its terminator and "b": n + 3 characters.
    const std::string name(n, 's');
    const std::string key(n - 2, 'k');  // the line "key=v" holds n characters
    hvda::test::writeFile(path, "[" + name + "]\r\n" + key + "=v\r\n[b]\r\n");
    std::list<std::wstring> names, lines;
    IniSectionNames(file, names);
    EXPECT_EQ((std::list<std::wstring>{hvda::platform::fromUtf8(name), L"b"}), names);
    IniSection(hvda::platform::fromUtf8(name), file, lines);
    EXPECT_EQ((std::list<std::wstring>{hvda::platform::fromUtf8(key) + L"=v"}), lines);
    hvda::test::writeFile(path, "[a]\r\nk=" + name + "\r\n");
    std::wstring value;
    EXPECT_EQ(n, IniString(L"a", L"k", L"", file, value));
    EXPECT_EQ(hvda::platform::fromUtf8(name), value);
  }
}

TEST(WinHelpers, RegistryEnumerationAndReads) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\HelperTest", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // Key names stop at 255 characters; value names may be longer than the first buffer.
  std::wstring longName(200, L'k');
  std::wstring longValueName(300, L'v');
  for (const std::wstring& sub : {std::wstring(L"Alpha"), longName}) {
    HKEY child = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
    RegCloseKey(child);
  }
  const wchar_t text[] = L"stored text";
  RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  RegSetValueExW(key, L"Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  DWORD number = 5;
  RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"default"), 8 * sizeof(WCHAR));
  RegSetValueExW(key, longValueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));

  std::vector<std::wstring> subkeys;
  std::wstring name;
  for (DWORD i = 0; EnumSubkeyName(key, i, name) == ERROR_SUCCESS; ++i) subkeys.push_back(name);
  ASSERT_EQ(2u, subkeys.size());
  EXPECT_NE(subkeys.end(), std::find(subkeys.begin(), subkeys.end(), longName));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, EnumSubkeyName(key, 2, name));
  std::vector<std::wstring> values;
  for (DWORD i = 0; EnumValueName(key, i, name) == ERROR_SUCCESS; ++i) values.push_back(name);
  EXPECT_EQ(5u, values.size());
  EXPECT_NE(values.end(), std::find(values.begin(), values.end(), longValueName));

  DWORD type = 0;
  std::wstring out;
  EXPECT_EQ(ERROR_SUCCESS, QueryStringValue(key, L"Text", type, out));
  EXPECT_EQ(L"stored text", out);
  EXPECT_EQ(ERROR_INVALID_DATA, QueryStringValue(key, L"Expand", type, out));
  EXPECT_EQ(L"", out);
  EXPECT_EQ(ERROR_INVALID_DATA, QueryStringValue(key, L"Number", type, out));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryStringValue(key, L"Missing", type, out));
  EXPECT_EQ(ERROR_SUCCESS, QueryDefaultValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\HelperTest", out));
  EXPECT_EQ(L"default", out);
  RegCloseKey(key);
}

// A plain string stored without its terminator (or with a byte count that ends
// inside a character) reads as exactly its whole characters, and no further.
TEST(WinHelpers, StringValuesWithoutTerminator) {
  HKEY parent = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\HelperRaw", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &parent, nullptr));
  const WCHAR data[] = L"abcd";
  const DWORD unit = sizeof(WCHAR);
  struct Case {
    DWORD bytes;
    const wchar_t* text;
  } cases[] = {
      {0, L""},
      {unit / 2, L""},               // half of the first character
      {3 * unit, L"abc"},            // three characters, no terminator
      {3 * unit + 1, L"abc"},
      {3 * unit + unit / 2, L"abc"},  // and half of "d"
      {4 * unit, L"abcd"},           // fills what the read measures
      {5 * unit, L"abcd"},           // with its terminator
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::wstring subkey = L"raw" + std::to_wstring(index++);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(parent, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const BYTE* raw = reinterpret_cast<const BYTE*>(data);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Value", 0, REG_SZ, raw, c.bytes));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, nullptr, 0, REG_SZ, raw, c.bytes));
    DWORD type = 0;
    std::wstring out = L"stale";
    EXPECT_EQ(ERROR_SUCCESS, QueryStringValue(key, L"Value", type, out));
    EXPECT_EQ(c.text, out);
    out = L"stale";
    EXPECT_EQ(ERROR_SUCCESS, QueryDefaultValue(parent, subkey, out));
    EXPECT_EQ(c.text, out);
    RegCloseKey(key);
  }
  RegCloseKey(parent);
}

TEST(WinHelpers, ResourceStrings) {
  hvda::platform::registerStrings(nullptr, {{101, L"first string"}, {102, std::wstring(700, L'r')}});
  EXPECT_EQ(L"first string", LoadResourceString(nullptr, 101));
  EXPECT_EQ(std::wstring(700, L'r'), LoadResourceString(nullptr, 102));
  EXPECT_EQ(L"", LoadResourceString(nullptr, 999));
}

TEST(WinHelpers, LongAndShortPathNames) {
  // A path longer than the first buffer of 256 characters, and a missing one.
  std::string dir = hvda::test::makeTempDir("paths");
  std::string deep = dir;
  while (deep.size() < 300) deep += "/" + std::string(40, 'd');
  std::filesystem::create_directories(deep);
  std::wstring existing = hvda::platform::fromUtf8(deep);
  std::wstring missing = hvda::platform::fromUtf8(dir + "/missing/file");
  struct Case {
    std::wstring path;
    bool keep;
    DWORD result;
    std::wstring output;
  } cases[] = {
      {existing, false, 0, existing},
      {missing, true, ERROR_PATH_NOT_FOUND, missing},
      {missing, false, ERROR_PATH_NOT_FOUND, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hvda::platform::toUtf8(c.path) + (c.keep ? " keep" : ""));
    std::wstring out = L"stale";
    EXPECT_EQ(c.result, LongPathName(c.path, out, c.keep));
    EXPECT_EQ(c.output, out);
    out = L"stale";
    EXPECT_EQ(c.result, ShortPathName(c.path, out));
    EXPECT_EQ(c.result == 0 ? c.path : L"", out);
  }
}
