// Installed products and applied patches, from the installer's machine state.
#include "platform/msi_internal.h"
#include "platform/msi_state.h"

using namespace hvda::platform::msi;

namespace {

// Only the machine context exists here: no user, no per-user installations.
bool machineOnly(LPCWSTR userSid, DWORD context) {
  // A null and an empty SID both mean no user. `context` is a bit mask, so a request for several
  // contexts passes as long as the machine bit is among them.
  return (userSid == nullptr || *userSid == L'\0') && (context & MSIINSTALLCONTEXT_MACHINE) != 0;
}

// Null and text that canonicalCode turns into an empty string come out the same, and the callers
// treat an empty code as an invalid argument.
std::string codeOf(LPCWSTR text) { return text == nullptr ? std::string() : canonicalCode(utf8(text)); }

}  // namespace

extern "C" {

// Opens the package recorded for an installed product as a session. `*install` is written only on
// success, after the database and the properties have both loaded.
UINT MsiOpenProductW(LPCWSTR productCode, MSIHANDLE* install) {
  if (install == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string code = codeOf(productCode);
  if (code.empty()) return ERROR_INVALID_PARAMETER;
  ProductRecord product;
  if (!loadProduct(code, &product)) return ERROR_UNKNOWN_PRODUCT;
  auto session = std::make_shared<Session>();
  if (openDatabase(product.localPackage, 0, &session->database) != ERROR_SUCCESS) {
    return ERROR_INSTALL_SOURCE_ABSENT;
  }
  if (loadSessionProperties(*session, wide(product.localPackage)) != ERROR_SUCCESS) {
    return ERROR_INSTALL_PACKAGE_INVALID;
  }
  // Set after the properties are loaded, so it wins over a value of the same name from the
  // package. The session has no handle yet, so no other thread can reach it and its mutex is not
  // taken.
  session->properties[L"Installed"] = L"1";
  *install = addHandle(session);
  return ERROR_SUCCESS;
}

INSTALLSTATE MsiQueryProductStateW(LPCWSTR productCode) {
  const std::string code = codeOf(productCode);
  if (code.empty()) return INSTALLSTATE_INVALIDARG;
  ProductRecord product;
  return loadProduct(code, &product) ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN;
}

// No position is kept between calls: the list is read again each time, so indexes line up only
// while the installed products stay the same. With three products, 0 to 2 succeed and 3 gives
// ERROR_NO_MORE_ITEMS.
UINT MsiEnumProductsW(DWORD index, LPWSTR productCode) {
  if (productCode == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<ProductRecord> products;
  if (!listProducts(&products)) return ERROR_FUNCTION_FAILED;
  if (index >= products.size()) return ERROR_NO_MORE_ITEMS;
  // The caller passes no size, so its buffer must hold 39 characters: a braced GUID of 38 and the
  // terminating zero.
  DWORD size = 39;
  return copyOut(wide(products[index].code), productCode, &size);
}

UINT MsiGetProductInfoW(LPCWSTR productCode, LPCWSTR property, LPWSTR buffer, DWORD* size) {
  if (property == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string code = codeOf(productCode);
  if (code.empty()) return ERROR_INVALID_PARAMETER;
  ProductRecord p;
  if (!loadProduct(code, &p)) return ERROR_UNKNOWN_PRODUCT;
  // The names are matched exactly, including case. A known property with an empty value still
  // succeeds with an empty string; only a name missing from this table gives
  // ERROR_UNKNOWN_PROPERTY.
  const std::map<std::wstring, std::string> values = {
      {L"ProductName", p.name},          {L"InstalledProductName", p.name},
      {L"VersionString", p.version},     {L"PackageCode", p.packageCode},
      {L"LocalPackage", p.localPackage}, {L"InstallDate", p.installDate},
      {L"Publisher", p.manufacturer},    {L"Language", p.language},
      {L"InstallLocation", p.installLocation}, {L"UpgradeCode", p.upgradeCode},
  };
  auto it = values.find(property);
  if (it == values.end()) return ERROR_UNKNOWN_PROPERTY;
  return copyOut(wide(it->second), buffer, size);
}

UINT MsiEnumPatchesExW(LPCWSTR productCode, LPCWSTR userSid, DWORD context, DWORD filter, DWORD index,
                       WCHAR patchCode[39], WCHAR targetProductCode[39], MSIINSTALLCONTEXT* targetContext,
                       LPWSTR targetUserSid, DWORD* targetUserSidSize) {
  // At least one state bit must be set and none outside MSIPATCHSTATE_ALL. A valid filter without
  // the applied bit gets past this check and ends below with ERROR_NO_MORE_ITEMS.
  if (filter == 0 || (filter & ~static_cast<DWORD>(MSIPATCHSTATE_ALL)) != 0) return ERROR_INVALID_PARAMETER;
  if (targetUserSid != nullptr && targetUserSidSize == nullptr) return ERROR_INVALID_PARAMETER;
  std::string code;
  // A null product code leaves `code` empty, which skips the product lookup and goes to
  // listPatches as it is. A malformed code is refused here, so it can't be mistaken for null.
  if (productCode != nullptr) {
    code = codeOf(productCode);
    if (code.empty()) return ERROR_INVALID_PARAMETER;
  }
  if (!machineOnly(userSid, context)) return ERROR_NO_MORE_ITEMS;
  if (!code.empty()) {
    ProductRecord product;
    if (!loadProduct(code, &product)) return ERROR_UNKNOWN_PRODUCT;
  }
  // Every patch here is applied.
  if ((filter & MSIPATCHSTATE_APPLIED) == 0) return ERROR_NO_MORE_ITEMS;
  std::vector<PatchRecord> patches;
  if (!listPatches(code, &patches)) return ERROR_FUNCTION_FAILED;
  if (index >= patches.size()) return ERROR_NO_MORE_ITEMS;
  DWORD size = 39;
  if (patchCode != nullptr) copyOut(wide(patches[index].code), patchCode, &size);
  // copyOut takes the size by pointer and may change it, so the capacity is set again for the
  // second buffer.
  size = 39;
  if (targetProductCode != nullptr) copyOut(wide(patches[index].product), targetProductCode, &size);
  if (targetContext != nullptr) *targetContext = MSIINSTALLCONTEXT_MACHINE;
  // The machine context has no user, so the SID is empty. This copy's result becomes the
  // function's, but the codes and the context are already filled in by then.
  if (targetUserSidSize != nullptr) return copyOut(L"", targetUserSid, targetUserSidSize);
  return ERROR_SUCCESS;
}

UINT MsiGetPatchInfoExW(LPCWSTR patchCode, LPCWSTR productCode, LPCWSTR userSid, MSIINSTALLCONTEXT context,
                        LPCWSTR property, LPWSTR buffer, DWORD* size) {
  if (property == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string patch = codeOf(patchCode);
  const std::string code = codeOf(productCode);
  if (patch.empty() || code.empty()) return ERROR_INVALID_PARAMETER;
  // Stricter than the enumeration: the context must be the machine one alone, so a mask that
  // combines it with another passes machineOnly but is refused here.
  if (!machineOnly(userSid, context) || context != MSIINSTALLCONTEXT_MACHINE) return ERROR_UNKNOWN_PRODUCT;
  ProductRecord product;
  if (!loadProduct(code, &product)) return ERROR_UNKNOWN_PRODUCT;
  std::vector<PatchRecord> patches;
  if (!listPatches(code, &patches)) return ERROR_FUNCTION_FAILED;
  for (const PatchRecord& p : patches) {
    if (p.code != patch) continue;
    // State, Uninstallable, Transforms and MoreInfoURL are the same for every patch. State "1" is
    // MSIPATCHSTATE_APPLIED, in line with the filter in MsiEnumPatchesExW.
    const std::map<std::wstring, std::string> values = {
        {L"LocalPackage", p.localPackage}, {L"InstallDate", p.installDate}, {L"DisplayName", p.displayName},
        {L"State", "1"},                   {L"Uninstallable", "0"},         {L"Transforms", ""},
        {L"MoreInfoURL", ""},
    };
    auto it = values.find(property);
    if (it == values.end()) return ERROR_UNKNOWN_PROPERTY;
    return copyOut(wide(it->second), buffer, size);
  }
  return ERROR_UNKNOWN_PATCH;
}

}  // extern "C"
