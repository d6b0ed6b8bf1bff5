// The maker's validity check of a module library (IsPEFileValidExT), its named
// threads, and the COM loader's refusal of a file other than the one accepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/atl.h"
#include "platform/maker/nectrin.h"
#include "platform/win32.h"
#include "support/test_env.h"
#include "support/test_signing.h"
#include "test_com_server.h"

namespace {

std::wstring wide(const std::string& path) { return hvda::platform::fromUtf8(path); }

BOOL isValid(const std::string& path) { return IsPEFileValidExT(wide(path).c_str(), 1, 9); }

class ValidityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signers_ = &hvda::test::TestSigners::get();
    folder_ = hvda::test::makeTempDir("nectrin");
  }

  // A file of `bytes` with `mode`, signed by `signer` (none when empty).
  std::string file(const std::string& name, const std::string& bytes, mode_t mode, const std::string& signer) {
    const std::string path = folder_ + "/" + name;
    hvda::test::writeFile(path, bytes);
    if (!signer.empty()) {
      EXPECT_TRUE(signers_->sign(path, signer));
    }
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A signed private copy of the test COM server, registered for its class.
  std::string signedServer(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    std::filesystem::copy_file(HVDA_TEST_COM_SERVER, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    EXPECT_TRUE(signers_->sign(path));
    return path;
  }

  static void registerServer(const std::string& path) {
    wchar_t text[40];
    StringFromGUID2(CLSID_TestCalc, text, 40);
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + text + L"\\InProcServer32").c_str()));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(nullptr, wide(path).c_str()));
  }

  static HRESULT create(CComPtr<ITestCalc>& calc) {
    calc.Release();
    return calc.CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER);
  }

  const hvda::test::TestSigners* signers_ = nullptr;
  std::string folder_;
};

}  // namespace

TEST_F(ValidityTest, AcceptsOnlyASignedFileThatNobodyElseCanChange) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* signer;
    bool valid;
  } cases[] = {
      {"signed.dll", 0644, "maker", true},
      {"signed-exec.dll", 0755, "maker", true},
      {"unsigned.dll", 0644, "", false},
      {"group-writable.dll", 0664, "maker", false},
      {"other-writable.dll", 0646, "maker", false},
      {"other-signer.dll", 0644, "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, isValid(file(c.name, std::string("module bytes of ") + c.name, c.mode, c.signer)) != FALSE);
  }
  // Changed after signing.
  const std::string changed = file("changed.dll", "module bytes", 0644, "maker");
  hvda::test::writeFile(changed, "module bytes, patched");
  EXPECT_FALSE(isValid(changed));
  // A signature of another file beside it.
  const std::string borrowed = file("borrowed.dll", "other bytes", 0644, "");
  std::filesystem::copy_file(folder_ + "/signed.dll.p7s", borrowed + ".p7s");
  EXPECT_FALSE(isValid(borrowed));
  // No file, a folder, no path.
  EXPECT_FALSE(isValid(folder_ + "/missing.dll"));
  std::filesystem::create_directory(folder_ + "/folder.dll");
  EXPECT_FALSE(isValid(folder_ + "/folder.dll"));
  EXPECT_FALSE(IsPEFileValidExT(L"", 1, 9));
  EXPECT_FALSE(IsPEFileValidExT(nullptr, 1, 9));
  // Owned by another user (only root can make such a file).
  if (::geteuid() == 0) {
    const std::string foreign = file("foreign.dll", "module bytes", 0644, "maker");
    ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
    EXPECT_FALSE(isValid(foreign));
  }
}

// A named pipe is no module, nor a signature: the checks refuse it at once
// instead of waiting in open() for a writer that may never come.
TEST_F(ValidityTest, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  const auto pipeAt = [](const std::string& path) {
    std::filesystem::remove(path);
    EXPECT_EQ(0, ::mkfifo(path.c_str(), 0644));
    return path;
  };

  const std::string module = file("signed.dll", "module bytes", 0644, "maker");
  ASSERT_TRUE(isValid(module));
  struct Case {
    const char* what;
    std::string pipe;      // the named pipe the check meets
    std::string checked;   // the file the check is asked about
    bool byTrust;          // the trust check rather than the validity check
  } cases[] = {
      {"module", pipeAt(folder_ + "/pipe.dll"), folder_ + "/pipe.dll", false},
      {"signature", pipeAt(module + ".p7s"), module, false},
      {"signature, trust", module + ".p7s", module, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::future<bool> verdict = std::async(std::launch::async, [&] {
      return c.byTrust ? hvda::test::verifyTrust(wide(c.checked)) == 0 : isValid(c.checked) != FALSE;
    });
    const bool answered = verdict.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered) {
      // A writer lets the blocked open return, so the check's thread can end.
      const int writer = ::open(c.pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(verdict.get());
  }
}

TEST_F(ValidityTest, RemembersTheAcceptedFileByItsIdentity) {
  const std::string path = file("module.dll", "module bytes", 0644, "maker");
  const int before = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(hvda::platform::nectrin::matchesAcceptedFile(wide(path), before).has_value());  // never checked
  ASSERT_TRUE(isValid(path));
  EXPECT_EQ(std::optional<bool>(true), hvda::platform::nectrin::matchesAcceptedFile(wide(path), before));
  // Replaced by a copy of the same signed bytes: another file all the same.
  const std::string copy = folder_ + "/copy.dll";
  std::filesystem::copy_file(path, copy);
  std::filesystem::rename(copy, path);
  const int after = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(std::optional<bool>(false), hvda::platform::nectrin::matchesAcceptedFile(wide(path), after));
  // A refused check forgets the earlier acceptance.
  ::chmod(path.c_str(), 0666);
  EXPECT_FALSE(isValid(path));
  EXPECT_FALSE(hvda::platform::nectrin::matchesAcceptedFile(wide(path), after).has_value());
  ::close(before);
  ::close(after);
}

TEST_F(ValidityTest, TheLoaderRefusesAFileReplacedAfterTheCheck) {
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  CComPtr<ITestCalc> calc;

  // Checked, then loaded: the same file.
  const std::string server = signedServer("server.so");
  registerServer(server);
  ASSERT_TRUE(isValid(server));
  ASSERT_EQ(S_OK, create(calc));
  LONG sum = 0;
  EXPECT_EQ(S_OK, calc->Add(20, 22, &sum));
  EXPECT_EQ(42, sum);
  calc.Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(hvda::test::isMapped(server));

  // Replaced after the check by another signed copy of the same library.
  const std::string swap = signedServer("swap.so");
  ASSERT_TRUE(isValid(server));
  std::filesystem::rename(swap, server);
  EXPECT_EQ(E_ACCESSDENIED, create(calc));
  EXPECT_FALSE(hvda::test::isMapped(server));
  // Checked again, the new file is the accepted one.
  ASSERT_TRUE(isValid(server));
  EXPECT_EQ(S_OK, create(calc));
  calc.Release();

  // Rewritten in place while loaded: the loaded library is not handed out for it.
  {
    std::ofstream append(server, std::ios::binary | std::ios::app);
    append << "tail";
  }
  EXPECT_EQ(E_ACCESSDENIED, create(calc));
  CoFreeUnusedLibraries();

  // A path never checked loads as before.
  const std::string unchecked = signedServer("unchecked.so");
  registerServer(unchecked);
  EXPECT_EQ(S_OK, create(calc));
  calc.Release();
  CoFreeUnusedLibraries();
  CoUninitialize();
}

TEST(NectrinThreads, NamedThreadRunsTheRoutine) {
  EXPECT_EQ(nullptr, NtrCreateNamedThread(nullptr, 0, nullptr, nullptr, 0, nullptr, L"x"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  struct Seen {
    char name[32] = {};
  } seen;
  DWORD id = 0;
  HANDLE thread = NtrCreateNamedThread(
      NtrGetSecurityAttributes(), 0,
      [](LPVOID p) -> DWORD {
        ::pthread_getname_np(::pthread_self(), static_cast<Seen*>(p)->name, sizeof(Seen::name));
        return 7;
      },
      &seen, 0, &id, L"COMSecEventMonitorLonger");
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 5000));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(7u, code);
  EXPECT_STREQ("COMSecEventMoni", seen.name);  // the system keeps 15 bytes
  CloseHandle(thread);
  // The library is found by name with its entry points.
  HMODULE module = LoadLibraryW(L"Nectrin.dll");
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(reinterpret_cast<FARPROC>(&IsPEFileValidExT), GetProcAddress(module, "IsPEFileValidExT"));
  EXPECT_NE(nullptr, GetProcAddress(module, "NtrCreateNamedThread"));
  EXPECT_NE(nullptr, GetProcAddress(module, "NtrGetSecurityAttributes"));
  FreeLibrary(module);
}
