// Library loading: stand-ins by name, shared libraries by path, and the
// failures the agent's callers test for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"
#include "support/test_env.h"

namespace {

int WINAPI standInAnswer() { return 42; }
int WINAPI standInTwice(int x) { return 2 * x; }

const hvda::platform::StandInRegistration kTestStandIn(L"TestStandIn.dll",
                                                       {{"Answer", HVDA_EXPORT(standInAnswer)},
                                                        {"Twice", HVDA_EXPORT(standInTwice)}});

hvda::platform::StandInOptions messageModule() {
  hvda::platform::StandInOptions options;
  options.messages = {{2102, L"The workstation driver is not installed."}};
  return options;
}
const hvda::platform::StandInRegistration kTestMessages(L"testmsg.dll", {}, messageModule());

hvda::platform::StandInOptions systemModule() {
  hvda::platform::StandInOptions options;
  options.alwaysLoaded = true;
  return options;
}
const hvda::platform::StandInRegistration kTestSystem(L"testkernel.dll", {{"Answer", HVDA_EXPORT(standInAnswer)}},
                                                      systemModule());

}  // namespace

TEST(Modules, StandInNamesMatchWithoutCaseOrFolder) {
  HMODULE a = LoadLibraryW(L"TestStandIn.dll");
  ASSERT_NE(nullptr, a);
  // The same stand-in under every spelling the agent uses.
  for (const wchar_t* name : {L"teststandin.DLL", L"C:\\Windows\\System32\\TESTSTANDIN.dll",
                              L"/opt/somewhere/TestStandIn.dll", L"TestStandIn"}) {
    HMODULE b = LoadLibraryW(name);
    EXPECT_EQ(a, b) << hvda::platform::toUtf8(name);
    EXPECT_TRUE(FreeLibrary(b));
  }
  // A trailing dot asks for the name without an extension, which is another file.
  EXPECT_EQ(nullptr, LoadLibraryW(L"TestStandIn."));
  EXPECT_EQ(a, LoadLibraryA("TESTSTANDIN.DLL"));
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(a, LoadLibraryExW(L"teststandin.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
  EXPECT_TRUE(FreeLibrary(a));

  auto answer = reinterpret_cast<int(WINAPI*)()>(GetProcAddress(a, "Answer"));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, answer());
  auto twice = reinterpret_cast<int(WINAPI*)(int)>(GetProcAddress(a, "Twice"));
  ASSERT_NE(nullptr, twice);
  EXPECT_EQ(14, twice(7));
  // Export names are case-sensitive.
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(a, "answer"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());

  EXPECT_EQ(a, GetModuleHandleW(L"TESTSTANDIN.DLL"));
  EXPECT_TRUE(FreeLibrary(a));  // the last reference
  SetLastError(0);
  EXPECT_EQ(nullptr, GetModuleHandleW(L"TestStandIn.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Modules, UnknownAbsentAndRemovedExports) {
  struct Case {
    const wchar_t* name;
    DWORD flags;
  } unknown[] = {{L"NoSuchLibrary.dll", 0},
                 {L"C:\\Program Files\\Halvorn\\NoSuchLibrary.dll", 0},
                 {L"/nonexistent/libnothing.so", 0},
                 {L"NoSuchLibrary.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR},
                 {L"NoSuchMessages.dll", LOAD_LIBRARY_AS_DATAFILE}};
  for (const Case& c : unknown) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryExW(c.name, nullptr, c.flags)) << hvda::platform::toUtf8(c.name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError()) << hvda::platform::toUtf8(c.name);
  }
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryW(L""));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  // A module made absent fails like a missing DLL; one already loaded keeps working.
  HMODULE loaded = LoadLibraryW(L"TestStandIn.dll");
  ASSERT_NE(nullptr, loaded);
  hvda::platform::setStandInAbsent(L"teststandin.dll", true);
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryW(L"TestStandIn.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_NE(nullptr, GetProcAddress(loaded, "Answer"));
  hvda::platform::setStandInAbsent(L"TestStandIn.dll", false);
  HMODULE again = LoadLibraryW(L"TestStandIn.dll");
  EXPECT_EQ(loaded, again);
  FreeLibrary(again);

  // An export made absent is not found, even in a module loaded before.
  hvda::platform::setExportAbsent(L"TestStandIn.dll", "Twice", true);
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(loaded, "Twice"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_NE(nullptr, GetProcAddress(loaded, "Answer"));
  hvda::platform::setExportAbsent(L"TestStandIn.dll", "Twice", false);
  EXPECT_NE(nullptr, GetProcAddress(loaded, "Twice"));
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(loaded, "NotExported"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  FreeLibrary(loaded);
}

TEST(Modules, DataFileStandInCarriesMessages) {
  HMODULE data = LoadLibraryExW(L"C:\\Windows\\system32\\netMSG_test\\testmsg.dll", nullptr,
                                LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, data);
  const hvda::platform::MessageTable* table = hvda::platform::standInMessageTable(data);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(L"The workstation driver is not installed.", table->at(2102));
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(data, "Anything"));  // a data file has no code
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  HMODULE code = LoadLibraryW(L"TestStandIn.dll");
  EXPECT_EQ(nullptr, hvda::platform::standInMessageTable(code));
  EXPECT_TRUE(FreeLibrary(code));
  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_EQ(nullptr, hvda::platform::standInMessageTable(data));
}

TEST(Modules, ModuleHandles) {
  // A system DLL is there without being loaded; freeing it leaves it there.
  HMODULE system = GetModuleHandleW(L"TESTKERNEL.DLL");
  ASSERT_NE(nullptr, system);
  EXPECT_NE(nullptr, GetProcAddress(system, "Answer"));
  EXPECT_EQ(system, LoadLibraryW(L"testkernel.dll"));
  EXPECT_TRUE(FreeLibrary(system));
  EXPECT_TRUE(FreeLibrary(system));
  EXPECT_EQ(system, GetModuleHandleW(L"testkernel"));

  // The program itself.
  HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(nullptr, program);
  std::wstring path;
  ASSERT_TRUE(hvda::platform::modulePath(program, &path));
  EXPECT_EQ(hvda::platform::widePath(hvda::platform::programPath()), path);
  HMODULE ex = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, nullptr, &ex));
  EXPECT_EQ(program, ex);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  nullptr, &ex));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  // GetModuleHandleExW counts a reference unless told not to.
  HMODULE first = LoadLibraryW(L"TestStandIn.dll");
  HMODULE counted = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, L"teststandin.dll", &counted));
  EXPECT_EQ(first, counted);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(first, GetModuleHandleW(L"TestStandIn.dll"));  // still held by the counted handle
  EXPECT_TRUE(FreeLibrary(counted));
  EXPECT_EQ(nullptr, GetModuleHandleW(L"TestStandIn.dll"));
}

TEST(Modules, SharedLibrariesAreOpened) {
  // A name that is not a stand-in is a shared library of the system or of ours.
  HMODULE z = LoadLibraryW(L"libz.so.1");
  ASSERT_NE(nullptr, z) << GetLastError();
  auto version = reinterpret_cast<const char* (*)()>(GetProcAddress(z, "zlibVersion"));
  ASSERT_NE(nullptr, version);
  EXPECT_EQ('1', version()[0]);
  EXPECT_EQ(z, LoadLibraryW(L"libz.so.1"));  // one handle per library
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(z, "noSuchFunction"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_TRUE(FreeLibrary(z));
  EXPECT_TRUE(FreeLibrary(z));
  EXPECT_FALSE(FreeLibrary(z));

  // A file that exists but is not a library, addressed with either separator.
  const std::string folder = hvda::test::makeTempDir("mods");
  hvda::test::writeFile(folder + "/notalib.dll", "MZ this is not an ELF file");
  for (std::wstring name : {hvda::platform::widePath(folder) + L"/notalib.dll",
                            hvda::platform::widePath(folder) + L"\\notalib.dll"}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), GetLastError());
  }
  // As a data file it loads, without exports or messages.
  HMODULE data = LoadLibraryExW((hvda::platform::widePath(folder) + L"/notalib.dll").c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(nullptr, hvda::platform::standInMessageTable(data));
  EXPECT_TRUE(FreeLibrary(data));
}
