// The deployment policy model, as far as the agent core reads and changes it:
// the server's requests ("DeplPolicy" with "depl" children) and the agent's
// records of product packages ("deployModules" with "deployModule" children),
// both kept in the configuration as element markup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

class CXMLNode;
class CXMLValue;

constexpr DWORD kNoMask = 0xFFFFFFFFu;
constexpr DWORD kNoErrorCode = 0xFFFFFFFFu;
constexpr DWORD kErrorCodeSuccess = 28000;

// One request of the deployment policy.
class CDepl {
 public:
  // Reads a "depl" element's attributes (without the strict flag); 0 or 70001.
  int init(CXMLValue* element);
  int getXML(CXMLNode* node) const;

  void setInstallMask(DWORD mask);
  void setPackageCode(const std::wstring& code);
  void setPackagePath(const std::wstring& path);
  void setModuleName(const std::wstring& name);

  std::wstring productName, productVersion, packagePath, packageGuid, productGuid, supportedPlatform, propertiesToMSI;
  int packageType = 0;  // 0 master, 1 hot fix
  DWORD installMask = kNoMask;
  DWORD requestedInstallMask = kNoMask;
};

class CDeplPolicy {
 public:
  // The children of a stored "DeplPolicy" element; 0 or 70001.
  int init(const std::string& markup);
  std::string getMarkup() const;
  // The first master request, or null.
  CDepl* masterRequest();
  std::vector<CDepl> requests;
};

// The agent's record of one product package.
class CDeplModule {
 public:
  enum State : int { Init = 0, Scheduled = 1, Download = 2, Installing = 3, InstallFailed = 4, Installed = 5 };

  CDeplModule() = default;
  CDeplModule(const std::wstring& name, const std::wstring& version, const std::wstring& packageCode,
              const std::wstring& productCode, DWORD installMask, DWORD supportedMask);

  int init(CXMLValue* element);
  int getXML(CXMLNode* node) const;

  // The package code in its bare 36-character form; empty when it is not a GUID.
  std::wstring getGuidString() const;
  void setStateToInstalled(INT64 time);
  void setStateToScheduled(INT64 time, bool count);
  void setSupportedInstallMask(DWORD mask);
  static const wchar_t* stateName(int state);
  bool hasNoError() const { return errorCode == kNoErrorCode || errorCode == kErrorCodeSuccess; }

  std::wstring name, version, packageCode, productCode, errorDescription;
  DWORD installMask = kNoMask, requestedInstallMask = kNoMask, supportedInstallMask = kNoMask;
  int state = Init;
  DWORD errorCode = kNoErrorCode;
  INT64 scheduledTime = 0, downloadStartTime = 0, installStartTime = 0, installEndTime = 0;
  DWORD tryCount = 0;
  DWORD patchNumber = 0;
  // Not stored: 1 master package, 2 hot fix (as the product list gives them).
  DWORD packageType = 1;
};

class CDeplState {
 public:
  // The children of a stored "deployModules" element; 0 or 70001.
  int init(const std::string& markup);
  std::string getMarkup() const;
  // The record with this key: version and install mask equal, and the
  // normalised package codes equal (without regard to case) when one is given.
  CDeplModule* find(const std::wstring& version, DWORD installMask, const std::wstring& packageCode);
  bool remove(const std::wstring& version, DWORD installMask, const std::wstring& packageCode);
  std::vector<CDeplModule> modules;
};

// A package code as a bare GUID text (lower case as written by the GUID
// helper); empty for no code, one that does not parse, or the null GUID.
std::wstring normalisedPackageCode(const std::wstring& code);
// Compares two texts without regard to case.
bool equalNoCase(const std::wstring& a, const std::wstring& b);
