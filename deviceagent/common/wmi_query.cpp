#include "common/wmi_query.h"

#include "common/stelvane_log.h"

WMIQuery::~WMIQuery() {
  if (m_services != nullptr) m_services->Release();
  if (m_locator != nullptr) m_locator->Release();
}

bool WMIQuery::Initialize() {
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&m_locator));
  if (FAILED(hr)) {
    m_locator = nullptr;
    log("WMIQuery::Initialize", LOG_ERROR, L"Failed to create IWbemLocator object. Err code = 0x%08x",
        static_cast<unsigned>(hr));
    return false;
  }
  BSTR ns = SysAllocString(L"ROOT\\CIMV2");
  hr = m_locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_services);
  SysFreeString(ns);
  if (FAILED(hr)) {
    m_services = nullptr;
    log("WMIQuery::Initialize", LOG_ERROR, L"Could not connect. Error code = 0x%08x", static_cast<unsigned>(hr));
    return false;
  }
  hr = CoSetProxyBlanket(m_services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    log("WMIQuery::Initialize", LOG_ERROR, L"Could not set proxy blanket. Error code = 0x%08x",
        static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

IEnumWbemClassObject* WMIQuery::Query(const wchar_t* wql) {
  if (m_services == nullptr || wql == nullptr) return nullptr;
  IEnumWbemClassObject* enumerator = nullptr;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(wql);
  HRESULT hr = m_services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                     &enumerator);
  SysFreeString(query);
  SysFreeString(language);
  if (FAILED(hr)) {
    log("WMIQuery::Query", LOG_ERROR, L"Query=%s  for operating system name failed. Error code = 0x%08x", wql,
        static_cast<unsigned>(hr));
    return nullptr;
  }
  return enumerator;
}
