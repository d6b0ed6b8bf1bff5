/*
 * Lists the installed products from the registry, reads details of an installer package from its
 * MSI tables, and judges how a package relates to what is installed. The product functions first
 * gather a list in memory and then turn it into an array whose texts are allocated one by one; the
 * caller returns that array with its count to IIMSI_FreeGRDProducts. The package functions share
 * one query helper, which closes the handles it opened whether or not the query succeeds.
 */
#include "platform/maker/sablewick.h"

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "platform/msi.h"
#include "platform/registry.h"

namespace {

wchar_t* copyText(const std::wstring& text) {
  // Allocated with new[], so it must be released with delete[], as IIMSI_FreeGRDProducts does.
  auto* copy = new wchar_t[text.size() + 1];
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool readText(HKEY key, const wchar_t* name, std::wstring& value) {
  WCHAR buffer[512] = {};
  // One character of the zeroed buffer is held back, so a value stored without a terminator still
  // ends. A value that does not fit fails the read and leaves the caller's text as it was.
  DWORD size = static_cast<DWORD>(sizeof(buffer) - sizeof(WCHAR));
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // The size comes back in bytes and may include the stored terminator; wcsnlen stops before it.
  value.assign(buffer, wcsnlen(buffer, size / sizeof(WCHAR)));
  return true;
}

DWORD readNumber(HKEY key, const wchar_t* name, DWORD fallback) {
  DWORD value = 0, size = sizeof(value), type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return value;
}

struct Product {
  std::wstring name, code, packageCode, version;
  DWORD installed = 0, supported = 0, type = 0;
};

// False when the product list exists but cannot be read; no list is no product.
bool readProducts(std::vector<Product>& products) {
  HKEY root = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSablewickProductsKey, 0, KEY_READ | KEY_WOW64_64KEY, &root);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256] = {};
    // Set anew in each round, because RegEnumKeyExW overwrites it with the length of the name it
    // returned.
    DWORD length = 256;
    if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    // A subkey that cannot be opened is passed over, and the others are still listed.
    if (RegOpenKeyExW(root, name, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) continue;
    Product p;
    p.code = name;
    readText(key, L"ProductName", p.name);
    readText(key, L"PackageCode", p.packageCode);
    readText(key, L"Version", p.version);
    p.installed = readNumber(key, L"InstalledTorvels", 0);
    p.supported = readNumber(key, L"SupportedTorvels", 0);
    // An entry without a type counts as type 1, the only type that
    // IIMSI_GetProductsToInstallFromGUID matches. Texts that cannot be read stay empty.
    p.type = readNumber(key, L"PackageType", 1);
    RegCloseKey(key);
    products.push_back(p);
  }
  RegCloseKey(root);
  return true;
}

IIMSI_GRDProduct* toRecords(const std::vector<Product>& products) {
  // No products means a null array with count 0, which IIMSI_FreeGRDProducts accepts.
  if (products.empty()) return nullptr;
  auto* records = new IIMSI_GRDProduct[products.size()];
  for (size_t i = 0; i < products.size(); ++i) {
    const Product& p = products[i];
    records[i] = {copyText(p.name), copyText(p.code),  copyText(p.packageCode), copyText(p.version),
                  p.installed,      p.supported,       p.type};
  }
  return records;
}

bool sameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// A GUID in braces or bare.
bool isGuidText(std::wstring text) {
  if (text.size() == 38 && text.front() == L'{' && text.back() == L'}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // These are the dashes of the 8-4-4-4-12 form; the other 32 places must be hexadecimal digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != L'-' : !std::iswxdigit(text[i])) return false;
  }
  return true;
}

std::wstring bare(std::wstring code) {
  // Product and package codes may come with or without braces, so both sides of a comparison pass
  // through here first.
  if (code.size() == 38 && code.front() == L'{') code = code.substr(1, 36);
  return code;
}

// Dotted versions compared number by number from the left.
int compareVersions(const std::wstring& a, const std::wstring& b) {
  size_t i = 0, j = 0;
  for (int part = 0; part < 4; ++part) {
    const unsigned long x = i < a.size() ? std::wcstoul(a.c_str() + i, nullptr, 10) : 0;
    const unsigned long y = j < b.size() ? std::wcstoul(b.c_str() + j, nullptr, 10) : 0;
    if (x != y) return x < y ? -1 : 1;
    i = a.find(L'.', i);
    j = b.find(L'.', j);
    i = i == std::wstring::npos ? a.size() : i + 1;
    j = j == std::wstring::npos ? b.size() : j + 1;
  }
  return 0;
}

// Runs `query` over the package read-only; `row` sees each fetched record.
template <class Row>
UINT queryPackage(const wchar_t* packagePath, const wchar_t* query, MSIHANDLE parameters, Row row) {
  if (packagePath == nullptr) return ERROR_INVALID_PARAMETER;
  MSIHANDLE database = 0;
  UINT result = MsiOpenDatabaseW(packagePath, MSIDBOPEN_READONLY, &database);
  if (result != ERROR_SUCCESS) return result;
  MSIHANDLE view = 0;
  result = MsiDatabaseOpenViewW(database, query, &view);
  if (result == ERROR_SUCCESS) result = MsiViewExecute(view, parameters);
  while (result == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    result = MsiViewFetch(view, &record);
    if (result != ERROR_SUCCESS) break;
    const bool more = row(record);
    MsiCloseHandle(record);
    if (!more) break;
  }
  if (view != 0) {
    MsiViewClose(view);
    MsiCloseHandle(view);
  }
  MsiCloseHandle(database);
  // Running out of rows is the normal end, so a query that matches nothing succeeds without
  // calling `row`. Callers that need a row must note for themselves that one came.
  return result == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : result;
}

std::wstring recordText(MSIHANDLE record, UINT field) {
  DWORD size = 0;
  wchar_t none[1] = {};
  // The first call only asks for the length, so ERROR_MORE_DATA is the expected answer. That
  // length leaves out the terminator, hence the extra character for the second call.
  if (MsiRecordGetStringW(record, field, none, &size) != ERROR_MORE_DATA) return {};
  std::wstring text(size + 1, L'\0');
  ++size;
  if (MsiRecordGetStringW(record, field, text.data(), &size) != ERROR_SUCCESS) return {};
  text.resize(size);
  return text;
}

}  // namespace

extern "C" int IIMSI_GetGRDProducts(IIMSI_GRDProduct** products, DWORD* count) {
  if (products == nullptr || count == nullptr) return -1;
  *products = nullptr;
  *count = 0;
  std::vector<Product> list;
  if (!readProducts(list)) return -1;
  *products = toRecords(list);
  *count = static_cast<DWORD>(list.size());
  return 0;
}

extern "C" int IIMSI_FreeGRDProducts(IIMSI_GRDProduct* products, DWORD count) {
  if (products == nullptr) return 0;
  // The count must be the one returned with the array; a larger one would read past its end.
  for (DWORD i = 0; i < count; ++i) {
    delete[] products[i].productName;
    delete[] products[i].productCode;
    delete[] products[i].packageCode;
    delete[] products[i].productVersion;
  }
  delete[] products;
  return 0;
}

extern "C" int IIMSI_GetProductsToInstallFromGUID(const wchar_t* version, DWORD installMask, const wchar_t* packageCode,
                                                  const wchar_t* productCode, DWORD packageType, const wchar_t*,
                                                  IIMSI_GRDProduct** products, DWORD* count) {
  if (products != nullptr) *products = nullptr;
  if (count != nullptr) *count = 0;
  if (version == nullptr || productCode == nullptr) return IIMSI_UNKNOWN_ERROR;
  if (!isGuidText(productCode)) return IIMSI_FAIL_NOT_GRD_PRODUCT;
  std::vector<Product> list;
  if (!readProducts(list)) return IIMSI_UNKNOWN_ERROR;
  // The whole list is handed out before the verdict, so the caller has to free it even when the
  // result below is a failure code.
  if (products != nullptr && count != nullptr) {
    *products = toRecords(list);
    *count = static_cast<DWORD>(list.size());
  }
  const Product* master = nullptr;
  for (const Product& p : list) {
    if (p.type == 1 && sameText(bare(p.code), bare(productCode))) master = &p;
  }
  if (master == nullptr) return IIMSI_SUCCESS_CLEAN;
  // Type 2 is answered as soon as its product is found, before versions are compared.
  if (packageType == 2) return IIMSI_SUCCESS_HF_VERSION;
  // With "5.1" installed, a package of "5.2" gives -1 and the previous-version result; with "5.3"
  // installed it gives 1 and is refused.
  const int order = compareVersions(master->version, version);
  if (order < 0) return IIMSI_SUCCESS_PERVIOUS_VERSION;
  if (order > 0) return IIMSI_FAIL_WRONG_VERSION;
  // Only an identical mask stops here. Installed 3 and requested 1 differ, so the package codes
  // decide between the last two results.
  if (master->installed == installMask) return IIMSI_FAIL_TORVELS_ALREADY_INSTALLED;
  if (packageCode != nullptr && sameText(bare(master->packageCode), bare(packageCode)))
    return IIMSI_SUCCESS_SAME_VERSION_AVIL;
  return IIMSI_SUCCESS_SAME_VERSION;
}

extern "C" int IIMSI_GetSupportedTorvels(const wchar_t* packagePath, DWORD* supported) {
  if (supported == nullptr) return ERROR_INVALID_PARAMETER;
  MSIHANDLE name = MsiCreateRecord(1);
  MsiRecordSetStringW(name, 1, L"MAX_INST_MODE");
  std::wstring value;
  bool found = false;
  const UINT result =
      queryPackage(packagePath, L"SELECT `Value` FROM `Property` WHERE `Property` = ?", name, [&](MSIHANDLE record) {
        value = recordText(record, 1);
        found = true;
        // One row is enough, so this ends the fetch loop.
        return false;
      });
  MsiCloseHandle(name);
  if (result != ERROR_SUCCESS) return static_cast<int>(result);
  if (!found || value.empty()) return ERROR_INVALID_DATA;
  wchar_t* end = nullptr;
  errno = 0;
  // Base 0 takes "31" and "0x1F" alike, and reads "010" as octal 8. Parsing into 64 bits lets the
  // range check see a number that is too big instead of losing its upper half, and text left after
  // the digits is refused.
  const unsigned long long mask = std::wcstoull(value.c_str(), &end, 0);
  if (errno != 0 || end == value.c_str() || *end != L'\0' || mask > 0xFFFFFFFFull) return ERROR_INVALID_DATA;
  *supported = static_cast<DWORD>(mask);
  return 0;
}

extern "C" int IIMSI_IsRebootRequired(const wchar_t* packagePath, BOOL* required) {
  if (required == nullptr) return ERROR_INVALID_PARAMETER;
  bool restart = false;
  const UINT result = queryPackage(packagePath, L"SELECT `Action` FROM `InstallExecuteSequence`", 0, [&](MSIHANDLE record) {
    const std::wstring action = recordText(record, 1);
    restart = action == L"ScheduleReboot" || action == L"ForceReboot";
    // Stops at the first restart action; going on would let the next row overwrite the finding.
    return !restart;
  });
  if (result != ERROR_SUCCESS) return static_cast<int>(result);
  *required = restart ? TRUE : FALSE;
  return 0;
}

static const hvda::platform::StandInRegistration kSablewick(
    L"Sablewick.dll", {{"IIMSI_GetGRDProducts", HVDA_EXPORT(IIMSI_GetGRDProducts)},
                       {"IIMSI_FreeGRDProducts", HVDA_EXPORT(IIMSI_FreeGRDProducts)},
                       {"IIMSI_GetProductsToInstallFromGUID", HVDA_EXPORT(IIMSI_GetProductsToInstallFromGUID)},
                       {"IIMSI_GetSupportedTorvels", HVDA_EXPORT(IIMSI_GetSupportedTorvels)},
                       {"IIMSI_IsRebootRequired", HVDA_EXPORT(IIMSI_IsRebootRequired)}});
