#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/vdi_manager.h"

using CoreCommon::RegistryProvider::IRegistryProvider;

namespace {

// A provider over a map of value names, recording the views it is given.
class FakeProvider : public IRegistryProvider {
 public:
  std::map<std::wstring, bool> values;
  std::vector<int> views;
  bool throwOnQuery = false;

  bool valueExists(int root, const std::wstring& key, const std::wstring& value) override {
    EXPECT_EQ(2, root);
    EXPECT_EQ(L"SOFTWARE\\VMware, Inc.\\VMware VDM\\Node Manager", key);
    if (throwOnQuery) throw std::runtime_error("registry gone");
    return values.count(value) != 0;
  }
  std::optional<std::wstring> readString(int, const std::wstring&, const std::wstring&) override { return {}; }
  std::optional<DWORD> readDword(int, const std::wstring&, const std::wstring&) override { return {}; }
  bool writeDword(int, const std::wstring&, const std::wstring&, DWORD) override { return false; }
  bool writeString(int, const std::wstring&, const std::wstring&, const std::wstring&) override { return false; }
  bool deleteKey(int, const std::wstring&) override { return false; }
  bool disablePredefinedCache() override { return false; }
  void setView(int view) override { views.push_back(view); }
};

std::vector<std::wstring> g_messages;
std::vector<int> g_levels;

void captureLog(const char* scope, int level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = hvda::platform::vformatWide(format, args);
  va_end(args);
  g_messages.push_back(hvda::platform::fromAnsi(scope) + L": " + text);
  g_levels.push_back(level);
}

}  // namespace

TEST(VdiManager, ChecksOverATableOfRegistryStates) {
  struct Case {
    const char* name;
    bool managed, identity, golden, vm;
    const wchar_t* last;
  } cases[] = {
      {"no VDM", false, false, false, false, L"No VMware VDM detected"},
      {"golden image", true, false, true, false, L"VMware VDM Golden Image detected"},
      {"cloned desktop", true, true, false, true, L"VMware VDM VM Image detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    if (c.managed) provider.values[L"Managed"] = true;
    if (c.identity) provider.values[L"Agent Identity"] = true;
    VdiManager::CVdiManager manager;
    manager.setRegistryProvider(&provider);
    manager.setLogCallback(&captureLog);
    g_messages.clear();
    EXPECT_EQ(c.golden, manager.CheckGoldenImageVdi());
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(std::wstring(L"VdiManager::CVdiManagerImpl::CheckGoldenImageVdi: ") + c.last, g_messages.back());
    g_messages.clear();
    EXPECT_EQ(c.vm, manager.CheckVdiVM());
    EXPECT_EQ(std::wstring(L"VdiManager::CVdiManagerImpl::CheckVdiVM: ") + c.last, g_messages.back());
    for (int level : g_levels) EXPECT_EQ(1, level);
    g_levels.clear();
    // 64-bit view for the check, then back to the process's own.
    ASSERT_EQ(4u, provider.views.size());
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), provider.views);
  }
}

TEST(VdiManager, ExceptionAnswersFalseAndRestoresTheView) {
  FakeProvider provider;
  provider.throwOnQuery = true;
  VdiManager::CVdiManager manager;
  manager.setRegistryProvider(&provider);
  manager.setLogCallback(&captureLog);
  g_messages.clear();
  g_levels.clear();
  EXPECT_FALSE(manager.CheckGoldenImageVdi());
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_EQ(L"VdiManager::CVdiManagerImpl::CheckGoldenImageVdi: std::exception occured registry gone", g_messages[0]);
  EXPECT_EQ(4, g_levels[0]);
  EXPECT_EQ((std::vector<int>{1, 0}), provider.views);
}

TEST(VdiManager, WithoutCallbackMessagesGoToStandardOutput) {
  FakeProvider provider;
  provider.values[L"Managed"] = true;
  VdiManager::CVdiManager manager;
  manager.setRegistryProvider(&provider);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(manager.CheckGoldenImageVdi());
  EXPECT_EQ("VMware VDM detected\nVMware VDM Golden Image detected\n", testing::internal::GetCapturedStdout());
}

TEST(VdiManager, CopiesKeepTheirOwnDefaultProvider) {
  FakeProvider outside;
  VdiManager::CVdiManager a;
  VdiManager::CVdiManager copyOfDefault(a);
  a.setRegistryProvider(&outside);
  VdiManager::CVdiManager copyOfOutside(a);
  copyOfOutside.setLogCallback(&captureLog);
  outside.views.clear();
  copyOfOutside.CheckVdiVM();
  EXPECT_EQ(2u, outside.views.size());  // the copy shares the outside provider
  outside.views.clear();
  copyOfDefault.setLogCallback(&captureLog);
  // The default provider reads the real (empty) registry: no VDM.
  EXPECT_FALSE(copyOfDefault.CheckGoldenImageVdi());
  EXPECT_TRUE(outside.views.empty());
}

TEST(VdiManager, DefaultProviderReadsThe64BitView) {
  // The agent's own view of HKLM\SOFTWARE is the 32-bit one: values seeded only
  // there must not count, values in the 64-bit view must.
  const wchar_t kKey[] = L"SOFTWARE\\VMware, Inc.\\VMware VDM\\Node Manager";
  struct Case {
    const char* name;
    REGSAM view;
    bool identity;
    bool golden, vm;
  } cases[] = {
      {"32-bit view only", 0, false, false, false},
      {"64-bit golden image", KEY_WOW64_64KEY, false, true, false},
      {"64-bit cloned desktop", KEY_WOW64_64KEY, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY)}) {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, view, 0);
    }
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | c.view,
                                             nullptr, &key, nullptr));
    DWORD one = 1;
    RegSetValueExW(key, L"Managed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
    if (c.identity) {
      RegSetValueExW(key, L"Agent Identity", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"id"), 3 * sizeof(WCHAR));
    }
    RegCloseKey(key);
    VdiManager::CVdiManager manager;
    manager.setLogCallback(&captureLog);
    EXPECT_EQ(c.golden, manager.CheckGoldenImageVdi());
    EXPECT_EQ(c.vm, manager.CheckVdiVM());
  }
}
