#include <gtest/gtest.h>

#include "common/wmi_query.h"
#include "support/system_fakes.h"
#include "support/test_env.h"

namespace {

struct ComInit {
  ComInit() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComInit() { CoUninitialize(); }
};

using sysfakes::logText;

}  // namespace

TEST(WMIQuery, QueriesTheEnclosureThroughTheLocatorClass) {
  sysfakes::Machine machine;
  machine.hardware->fact.chassisTypes = {9, 3};
  ComInit com;
  WMIQuery query;
  ASSERT_TRUE(query.Initialize());
  IEnumWbemClassObject* e = query.Query(L"SELECT * FROM Win32_SystemEnclosure");
  ASSERT_NE(nullptr, e);
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  ASSERT_EQ(WBEM_S_NO_ERROR, e->Next(WBEM_INFINITE, 1, &object, &returned));
  ASSERT_EQ(1u, returned);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(WBEM_S_NO_ERROR, object->Get(L"ChassisTypes", 0, &v, nullptr, nullptr));
  ASSERT_EQ(VT_ARRAY | VT_I4, V_VT(&v));
  LONG upper = -1;
  SafeArrayGetUBound(V_ARRAY(&v), 1, &upper);
  ASSERT_EQ(1, upper);
  LONG i = 0, element = 0;
  SafeArrayGetElement(V_ARRAY(&v), &i, &element);
  EXPECT_EQ(9, element);
  VariantClear(&v);
  EXPECT_EQ(WBEM_E_NOT_FOUND, object->Get(L"NoSuchProperty", 0, &v, nullptr, nullptr));
  object->Release();
  EXPECT_EQ(WBEM_S_FALSE, e->Next(WBEM_INFINITE, 1, &object, &returned));
  EXPECT_EQ(0u, returned);
  e->Release();
}

TEST(WMIQuery, BatteriesAreOneObjectEach) {
  sysfakes::Machine machine;
  machine.power->fact.batteries = {{50, false, true, -1, -1}, {60, false, true, -1, -1}};
  ComInit com;
  WMIQuery query;
  ASSERT_TRUE(query.Initialize());
  IEnumWbemClassObject* e = query.Query(L"select   *  from win32_battery");
  ASSERT_NE(nullptr, e);
  IWbemClassObject* objects[4] = {};
  ULONG returned = 0;
  EXPECT_EQ(WBEM_S_FALSE, e->Next(1000, 4, objects, &returned));
  EXPECT_EQ(2u, returned);
  for (ULONG i = 0; i < returned; ++i) objects[i]->Release();
  e->Release();
}

TEST(WMIQuery, FailuresAreLoggedAndGiveNothing) {
  sysfakes::ensureAgentKey();
  sysfakes::Machine machine;
  ComInit com;
  WMIQuery query;
  EXPECT_EQ(nullptr, query.Query(L"SELECT * FROM Win32_Battery"));  // not initialised
  ASSERT_TRUE(query.Initialize());
  struct Case {
    const wchar_t* wql;
    const char* code;
  } cases[] = {
      {L"SELECT Name FROM Win32_Battery", "0x80041017"},
      {L"SELECT * FROM Win32_Process", "0x80041010"},
      {L"DROP Win32_Battery", "0x80041017"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nullptr, query.Query(c.wql));
    const std::string line = "Query=" + hvda::platform::toUtf8(c.wql) +
                             "  for operating system name failed. Error code = " + c.code;
    EXPECT_NE(std::string::npos, logText().find(line)) << line;
  }
}

TEST(WMIQuery, WithoutComInitializeFailsHarmlessly) {
  sysfakes::ensureAgentKey();
  auto* query = new WMIQuery;
  EXPECT_FALSE(query->Initialize());
  delete query;
  EXPECT_NE(std::string::npos, logText().find("Failed to create IWbemLocator object. Err code = 0x800401f0"));
}

TEST(WMIQuery, LocatorRefusesOtherNamespaces) {
  ComInit com;
  IWbemLocator* locator = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)));
  IWbemServices* services = nullptr;
  BSTR ns = SysAllocString(L"ROOT\\WMI");
  EXPECT_EQ(WBEM_E_INVALID_NAMESPACE, locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                             &services));
  SysFreeString(ns);
  ns = SysAllocString(L"\\\\.\\root\\cimv2");
  EXPECT_EQ(WBEM_S_NO_ERROR, locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
  SysFreeString(ns);
  ASSERT_NE(nullptr, services);
  EXPECT_EQ(S_OK, CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  EXPECT_EQ(E_NOINTERFACE, CoSetProxyBlanket(locator, 0, 0, nullptr, 0, 0, nullptr, 0));
  BSTR lang = SysAllocString(L"SQL");
  BSTR q = SysAllocString(L"SELECT * FROM Win32_Battery");
  IEnumWbemClassObject* e = nullptr;
  EXPECT_EQ(WBEM_E_INVALID_QUERY_TYPE, services->ExecQuery(lang, q, 0, nullptr, &e));
  SysFreeString(lang);
  SysFreeString(q);
  services->Release();
  locator->Release();
}
