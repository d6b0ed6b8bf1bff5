// COM activation of an in-process server through the registry, its unloading,
// the apartment bookkeeping, and the class-library wrappers around them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dlfcn.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/atl.h"
#include "platform/win32.h"
#include "support/test_env.h"
#include "test_com_server.h"

namespace {

const CLSID kUnregistered = hvda::platform::guidFromText("{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}");
const CLSID kNeverRegistered = hvda::platform::guidFromText("{7A6B5C4D-3E2F-4011-A233-445566778899}");

std::wstring clsidKey(REFCLSID clsid) {
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"CLSID\\") + text + L"\\InProcServer32";
}

void registerServer(REFCLSID clsid, const std::wstring& path) {
  CRegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CLASSES_ROOT, clsidKey(clsid).c_str()));
  ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(nullptr, path.c_str()));
  ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"ThreadingModel", L"Both"));
}

// A private copy of the test server, so this process's mappings name it alone.
std::string copyOfServer(const std::string& folder, const std::string& name = "testcomserver.so") {
  const std::string path = folder + "/" + name;
  std::filesystem::copy_file(HVDA_TEST_COM_SERVER, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    folder_ = hvda::test::makeTempDir("com");
    server_ = copyOfServer(folder_);
    registerServer(CLSID_TestCalc, hvda::platform::widePath(server_));
  }
  void TearDown() override { CoUninitialize(); }

  std::string folder_;
  std::string server_;
};

}  // namespace

TEST_F(ComTest, CreateCallReleaseAndUnload) {
  EXPECT_FALSE(hvda::test::isMapped(server_));
  ITestCalc* calc = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITestCalc),
                                   reinterpret_cast<void**>(&calc)));
  ASSERT_NE(nullptr, calc);
  EXPECT_TRUE(hvda::test::isMapped(server_));
  EXPECT_TRUE(hvda::platform::isInProcServerLoaded(hvda::platform::widePath(server_)));

  LONG sum = 0;
  EXPECT_EQ(S_OK, calc->Add(2, 40, &sum));
  EXPECT_EQ(42, sum);
  CComBSTR text(L"hello");
  BSTR answer = nullptr;
  ASSERT_EQ(S_OK, calc->Echo(text, &answer));
  EXPECT_STREQ(L"echo: hello", answer);
  EXPECT_EQ(11u, SysStringLen(answer));
  SysFreeString(answer);  // allocated by the server, freed here: one allocator
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 3);
  static_cast<BYTE*>(bytes->pvData)[0] = 1;
  static_cast<BYTE*>(bytes->pvData)[1] = 2;
  static_cast<BYTE*>(bytes->pvData)[2] = 250;
  ULONG total = 0;
  EXPECT_EQ(S_OK, calc->SumBytes(bytes, &total));
  EXPECT_EQ(253u, total);
  EXPECT_EQ(0u, bytes->cLocks);
  SafeArrayDestroy(bytes);

  // A second object shares the loaded library.
  CComPtr<ITestCalc> second;
  ASSERT_EQ(S_OK, second.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER));
  LONG objects = 0, locks = 0;
  EXPECT_EQ(S_OK, second->Counts(&objects, &locks));
  EXPECT_EQ(2, objects);
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(S_OK, second.QueryInterface(&unknown));
  CComPtr<IClassFactory> notThere;
  EXPECT_EQ(E_NOINTERFACE, second.QueryInterface(&notThere));

  // Unloaded only once DllCanUnloadNow says so.
  calc->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(hvda::test::isMapped(server_));
  unknown.Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(hvda::test::isMapped(server_));
  second.Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(hvda::test::isMapped(server_));
  EXPECT_FALSE(hvda::platform::isInProcServerLoaded(hvda::platform::widePath(server_)));

  // Creating again loads it afresh.
  ASSERT_EQ(S_OK, second.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL));
  EXPECT_TRUE(hvda::test::isMapped(server_));
  EXPECT_EQ(S_OK, second->Counts(&objects, &locks));
  EXPECT_EQ(1, objects);
  second.Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(hvda::test::isMapped(server_));
}

TEST_F(ComTest, ServerLockKeepsTheLibrary) {
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                                   reinterpret_cast<void**>(&factory)));
  ASSERT_EQ(S_OK, factory->LockServer(TRUE));
  CComPtr<ITestCalc> calc;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, __uuidof(ITestCalc), reinterpret_cast<void**>(&calc)));
  CComPtr<IUnknown> outer;
  ASSERT_EQ(S_OK, calc.QueryInterface(&outer));
  void* aggregated = nullptr;
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, __uuidof(IUnknown), &aggregated));
  outer.Release();
  calc.Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(hvda::test::isMapped(server_));  // locked
  ASSERT_EQ(S_OK, factory->LockServer(FALSE));
  factory.Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(hvda::test::isMapped(server_));
}

TEST_F(ComTest, ActivationFailures) {
  void* object = nullptr;
  // Not registered, another interface, another context.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object));
  EXPECT_EQ(E_POINTER, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr));
  // The server's own answer for a class it does not serve.
  registerServer(kUnregistered, hvda::platform::widePath(server_));
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            CoCreateInstance(kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  CoFreeUnusedLibraries();
  EXPECT_FALSE(hvda::test::isMapped(server_));

  // Registered files that cannot serve.
  hvda::test::writeFile(folder_ + "/notalib.so", "not an ELF file");
  ::chmod((folder_ + "/notalib.so").c_str(), 0644);
  const std::string writable = copyOfServer(folder_, "writable.so");
  ::chmod(writable.c_str(), 0666);
  Dl_info platform{};
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&SysAllocString), &platform));
  struct Case {
    std::string path;
    HRESULT expected;
  } cases[] = {
      {folder_ + "/missing.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {folder_ + "/notalib.so", CO_E_ERRORINDLL},
      {platform.dli_fname, CO_E_ERRORINDLL},  // a library without DllGetClassObject
      {writable, E_ACCESSDENIED},             // others could change the code
      {folder_, E_ACCESSDENIED},              // not a regular file
  };
  for (const Case& c : cases) {
    registerServer(CLSID_TestCalc, hvda::platform::widePath(c.path));
    EXPECT_EQ(c.expected, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object))
        << c.path;
    EXPECT_EQ(nullptr, object);
  }
  EXPECT_FALSE(hvda::test::isMapped(writable));

  // A quoted path is read without its quotes.
  registerServer(CLSID_TestCalc, L"\"" + hvda::platform::widePath(server_) + L"\"");
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(S_OK, unknown.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER));
}

TEST_F(ComTest, ChecksSeeTheFileThatIsLoaded) {
  // The check reads the open file; swapping the path afterwards changes nothing.
  std::wstring checkedPath;
  std::string magic;
  const std::string other = folder_ + "/other.so";
  hvda::test::writeFile(other, "not a library at all");
  const int id = hvda::platform::addInProcServerCheck([&](int fd, const std::wstring& path) {
    char head[4] = {};
    if (::pread(fd, head, 4, 0) == 4) magic.assign(head, 4);
    checkedPath = path;
    std::rename(other.c_str(), server_.c_str());  // an attacker's swap after the check
    return S_OK;
  });
  CComPtr<ITestCalc> calc;
  ASSERT_EQ(S_OK, calc.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER));
  EXPECT_EQ("\x7f" "ELF", magic);
  EXPECT_EQ(hvda::platform::widePath(server_), checkedPath);
  LONG sum = 0;
  EXPECT_EQ(S_OK, calc->Add(1, 1, &sum));
  EXPECT_EQ(2, sum);
  calc.Release();
  CoFreeUnusedLibraries();
  hvda::platform::removeInProcServerCheck(id);

  // A check that refuses ends the creation with its result, and nothing is loaded.
  const std::string fresh = copyOfServer(folder_, "fresh.so");
  registerServer(CLSID_TestCalc, hvda::platform::widePath(fresh));
  const int refuse = hvda::platform::addInProcServerCheck([](int, const std::wstring&) { return TRUST_E_NOSIGNATURE; });
  EXPECT_EQ(TRUST_E_NOSIGNATURE, calc.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER));
  EXPECT_FALSE(hvda::test::isMapped(fresh));
  hvda::platform::removeInProcServerCheck(refuse);
  EXPECT_EQ(S_OK, calc.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER));
}

TEST(ComApartment, PerThreadBookkeeping) {
  void* object = nullptr;
  EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  EXPECT_EQ(S_FALSE, CoInitialize(nullptr));
  EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));  // not counted
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  std::thread other([] {
    void* o = nullptr;
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &o));
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));  // its own model
    CoUninitialize();
  });
  other.join();
  CoUninitialize();
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  CoUninitialize();
  EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  CoUninitialize();  // one too many: harmless
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  CoUninitialize();
}

TEST(ComIds, UuidofAndGuidTexts) {
  EXPECT_EQ(IID_IUnknown, __uuidof(IUnknown));
  EXPECT_EQ(0x00000001u, __uuidof(IClassFactory).Data1);
  EXPECT_EQ(0xC0, __uuidof(IClassFactory).Data4[0]);
  constexpr GUID g = hvda::platform::guidFromText("{C67BCA18-BDA1-4BB8-9604-7BFDFC6ED6F1}");
  GUID parsed{};
  ASSERT_EQ(S_OK, CLSIDFromString(L"{C67BCA18-BDA1-4BB8-9604-7BFDFC6ED6F1}", &parsed));
  EXPECT_EQ(parsed, g);
  LPOLESTR text = nullptr;
  ASSERT_EQ(S_OK, StringFromCLSID(g, &text));
  EXPECT_STREQ(L"{C67BCA18-BDA1-4BB8-9604-7BFDFC6ED6F1}", text);
  CoTaskMemFree(text);
  ITestCalc* calc = nullptr;
  auto args = [](REFIID iid, void** pp) { return std::make_pair(iid, pp); };
  auto [iid, pp] = args(IID_PPV_ARGS(&calc));
  EXPECT_EQ(__uuidof(ITestCalc), iid);
  EXPECT_EQ(reinterpret_cast<void**>(&calc), pp);
}

TEST(Atl, BstrAndVariantOwners) {
  CComBSTR empty;
  EXPECT_TRUE(!empty);
  EXPECT_EQ(0u, empty.Length());
  CComBSTR a(L"abc");
  CComBSTR b = a;
  EXPECT_NE(a.m_str, b.m_str);
  EXPECT_TRUE(b == L"abc");
  b += L"def";
  EXPECT_TRUE(b == L"abcdef");
  EXPECT_EQ(12u, b.ByteLength());
  EXPECT_TRUE(a == L"abc");
  EXPECT_EQ(S_OK, empty.Append(L"x"));
  EXPECT_TRUE(empty == L"x");
  BSTR out = nullptr;
  EXPECT_EQ(S_OK, a.CopyTo(&out));
  EXPECT_STREQ(L"abc", out);
  CComBSTR owner;
  owner.Attach(out);
  EXPECT_EQ(out, owner.m_str);
  BSTR detached = owner.Detach();
  SysFreeString(detached);
  CComBSTR moved(std::move(a));
  EXPECT_TRUE(moved == L"abc");
  EXPECT_EQ(nullptr, a.m_str);
  CComBSTR bytes;
  bytes.Attach(SysAllocStringByteLen("xyz", 3));
  CComBSTR byteCopy(bytes);
  EXPECT_EQ(3u, byteCopy.ByteLength());

  CComVariant text(L"value");
  EXPECT_EQ(VT_BSTR, text.vt);
  CComVariant copy(text);
  EXPECT_NE(text.bstrVal, copy.bstrVal);
  EXPECT_STREQ(L"value", copy.bstrVal);
  CComVariant number(LONG{-5});
  EXPECT_EQ(VT_I4, number.vt);
  CComVariant flag(true);
  EXPECT_EQ(VARIANT_TRUE, flag.boolVal);
  CComVariant unsignedNumber(ULONG{7});
  EXPECT_EQ(VT_UI4, unsignedNumber.vt);
  number = text;
  EXPECT_STREQ(L"value", number.bstrVal);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 2);
  CComVariant array(psa);
  EXPECT_EQ(VT_ARRAY | VT_UI1, array.vt);
  EXPECT_NE(psa, array.parray);
  SafeArrayDestroy(psa);
  VARIANT raw;
  VariantInit(&raw);
  EXPECT_EQ(S_OK, array.Detach(&raw));
  EXPECT_EQ(VT_EMPTY, array.vt);
  EXPECT_EQ(S_OK, copy.Attach(&raw));
  EXPECT_EQ(VT_EMPTY, raw.vt);
  EXPECT_EQ(VT_ARRAY | VT_UI1, copy.vt);
}

TEST(Atl, ExceptionsCarryTheResult) {
  try {
    AtlThrow(E_ACCESSDENIED);
    FAIL();
  } catch (const CAtlException& e) {
    EXPECT_EQ(E_ACCESSDENIED, static_cast<HRESULT>(e));
    EXPECT_EQ(E_ACCESSDENIED, e.m_hr);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  try {
    AtlThrowLastWin32();
  } catch (const CAtlException& e) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), e.m_hr);
  }
}

TEST(Atl, RegKeyValues) {
  CRegKey key;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\AtlTest", nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_READ | KEY_WRITE, nullptr, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  EXPECT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"Number", 0x01020304u));
  EXPECT_EQ(ERROR_SUCCESS, key.SetQWORDValue(L"Big", 1ULL << 40));
  EXPECT_EQ(ERROR_SUCCESS, key.SetStringValue(L"Text", L"hello"));
  const BYTE blob[] = {0, 1, 2, 255};
  EXPECT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"Blob", blob, sizeof(blob)));
  EXPECT_EQ(ERROR_SUCCESS, key.SetMultiStringValue(L"List", L"a\0bc\0"));
  key.Close();

  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, L"software\\halvorn\\atltest", KEY_READ));
  DWORD number = 0;
  EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(L"number", number));
  EXPECT_EQ(0x01020304u, number);
  ULONGLONG big = 0;
  EXPECT_EQ(ERROR_SUCCESS, key.QueryQWORDValue(L"Big", big));
  EXPECT_EQ(1ULL << 40, big);
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_DATA), key.QueryDWORDValue(L"Blob", number));  // 4 bytes, not a DWORD
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_MORE_DATA), key.QueryDWORDValue(L"Text", number));
  wchar_t text[16];
  ULONG chars = 16;
  EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValue(L"Text", text, &chars));
  EXPECT_STREQ(L"hello", text);
  EXPECT_EQ(6u, chars);  // with the terminator
  chars = 3;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_MORE_DATA), key.QueryStringValue(L"Text", text, &chars));
  EXPECT_EQ(6u, chars);
  chars = 16;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_DATA), key.QueryStringValue(L"Number", text, &chars));
  BYTE got[8];
  ULONG size = sizeof(got);
  EXPECT_EQ(ERROR_SUCCESS, key.QueryBinaryValue(L"Blob", got, &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(255, got[3]);
  wchar_t list[16];
  chars = 16;
  EXPECT_EQ(ERROR_SUCCESS, key.QueryMultiStringValue(L"List", list, &chars));
  EXPECT_EQ(6u, chars);
  EXPECT_STREQ(L"bc", list + 2);
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), key.QueryDWORDValue(L"Missing", number));
  // Opened for reading: writes are refused.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED), key.SetDWORDValue(L"Number", 1));
  key.Close();

  CRegKey parent;
  ASSERT_EQ(ERROR_SUCCESS, parent.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn"));
  ASSERT_EQ(ERROR_SUCCESS, parent.SetKeyValue(L"AtlTest\\Sub", L"inner"));
  wchar_t name[64];
  DWORD nameChars = 64;
  EXPECT_EQ(ERROR_SUCCESS, parent.EnumKey(0, name, &nameChars));
  EXPECT_STREQ(L"AtlTest", name);
  EXPECT_NE(ERROR_SUCCESS, parent.DeleteSubKey(L"AtlTest"));  // has a subkey
  EXPECT_EQ(ERROR_SUCCESS, parent.RecurseDeleteKey(L"AtlTest"));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\AtlTest"));
  EXPECT_EQ(nullptr, key.m_hKey);
}

TEST(Atl, RegKeyMultiStringMustEndInAnEmptyString) {
  // Values as another program may have written them; the reader gets a buffer of
  // exactly the value's size and walks the list to its empty string.
  struct Case {
    std::wstring data;  // the characters given, NULs included
    LSTATUS result;
    size_t strings;
    size_t stored = 0;  // characters stored, when fewer than given
  } cases[] = {
      {std::wstring(L"a\0bc\0\0", 6), ERROR_SUCCESS, 2},
      {std::wstring(L"\0", 1), ERROR_SUCCESS, 0},
      {std::wstring(L"\0\0", 2), ERROR_SUCCESS, 0},
      {std::wstring(L"abc\0", 4), ERROR_INVALID_DATA, 0},
      {std::wstring(L"a\0bc\0", 5), ERROR_INVALID_DATA, 0},
      // Only "abc" of it: no NUL follows that the set call would store too.
      {std::wstring(L"abcX", 4), ERROR_INVALID_DATA, 0, 3},
  };
  CRegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\AtlMultiTest"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    const size_t stored = c.stored != 0 ? c.stored : c.data.size();
    ASSERT_EQ(ERROR_SUCCESS, key.SetValue(L"List", REG_MULTI_SZ, c.data.data(),
                                          static_cast<ULONG>(stored * sizeof(WCHAR))));
    ULONG chars = 0;
    ASSERT_EQ(ERROR_SUCCESS, key.QueryMultiStringValue(L"List", nullptr, &chars));
    ASSERT_EQ(stored, chars);
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[chars]);
    const LSTATUS rc = key.QueryMultiStringValue(L"List", buffer.get(), &chars);
    EXPECT_EQ(c.result, rc);
    if (rc != ERROR_SUCCESS) continue;
    EXPECT_EQ(c.data.size(), chars);
    size_t strings = 0;
    for (const wchar_t* p = buffer.get(); *p != L'\0'; p += std::wcslen(p) + 1) ++strings;
    EXPECT_EQ(c.strings, strings);
  }
  key.Close();
  CRegKey parent;
  ASSERT_EQ(ERROR_SUCCESS, parent.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn"));
  EXPECT_EQ(ERROR_SUCCESS, parent.RecurseDeleteKey(L"AtlMultiTest"));
}

TEST(Atl, BstrAppendTable) {
  // A length with no text is refused and leaves the string as it was.
  struct Case {
    const wchar_t* start;  // null: an empty owner
    const wchar_t* text;
    int length;
    HRESULT result;
    const wchar_t* after;  // null: still no string
  } cases[] = {
      {L"ab", L"cdef", 2, S_OK, L"abcd"},  {L"ab", L"cd", 0, S_OK, L"ab"},
      {nullptr, L"cd", 2, S_OK, L"cd"},    {L"ab", nullptr, 0, S_OK, L"ab"},
      {L"ab", nullptr, 3, E_INVALIDARG, L"ab"}, {nullptr, nullptr, 1, E_INVALIDARG, nullptr},
      {L"ab", L"cd", -1, E_INVALIDARG, L"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    CComBSTR s(c.start);
    EXPECT_EQ(c.result, s.Append(c.text, c.length));
    if (c.after == nullptr) {
      EXPECT_EQ(nullptr, s.m_str);
    } else {
      EXPECT_TRUE(s == c.after);
    }
  }
  // The text may be the string itself or a part of it, which is replaced while it is read.
  CComBSTR self(L"xyz");
  EXPECT_EQ(S_OK, self.Append(self));
  EXPECT_TRUE(self == L"xyzxyz");
  EXPECT_EQ(S_OK, self.Append(self.m_str + 4, 2));
  EXPECT_TRUE(self == L"xyzxyzyz");
  self = self.m_str + 5;
  EXPECT_TRUE(self == L"zyz");
}
