// A minimal WMI client of the namespace ROOT\CIMV2.
#pragma once

#include "platform/win32.h"

class WMIQuery {
 public:
  WMIQuery() = default;
  virtual ~WMIQuery();

  WMIQuery(const WMIQuery&) = delete;
  WMIQuery& operator=(const WMIQuery&) = delete;

  // True when the locator, the connection and the security blanket are all set.
  // The thread must have initialised COM.
  bool Initialize();
  // The result objects of a WQL query, or null on failure; the caller releases it.
  IEnumWbemClassObject* Query(const wchar_t* wql);

 private:
  IWbemLocator* m_locator = nullptr;
  IWbemServices* m_services = nullptr;
};
