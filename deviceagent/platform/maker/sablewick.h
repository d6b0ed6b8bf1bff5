// The maker's installed-product library (Sablewick.dll): the product's MSI
// packages installed on the machine, and the decision whether a requested
// package must be installed. This stand-in reads the machine's product records
// from the registry key below (one subkey per product code), as the product's
// installer leaves them; the installer layer can take its place as the source.
#pragma once

#include "platform/base.h"

// HKEY_LOCAL_MACHINE (64-bit view): one subkey per product code with the
// strings "ProductName", "PackageCode", "Version" and the DWORDs
// "InstalledTorvels", "SupportedTorvels" and "PackageType" (1 master, 2 hot fix).
inline constexpr const wchar_t* kSablewickProductsKey = L"SOFTWARE\\Halvorn\\Guardline\\Installed Products";

struct IIMSI_GRDProduct {
  wchar_t* productName;
  wchar_t* productCode;
  wchar_t* packageCode;
  wchar_t* productVersion;
  DWORD installedTorvels;
  DWORD supportedTorvels;
  DWORD packageType;  // 1 master ("wrapper"), 2 hot fix ("master"), other unknown
};

enum IIMSI_Result : int {
  IIMSI_SUCCESS_CLEAN = 1,
  IIMSI_SUCCESS_PERVIOUS_VERSION = 2,
  IIMSI_SUCCESS_SAME_VERSION = 3,
  IIMSI_SUCCESS_SAME_VERSION_AVIL = 4,
  IIMSI_SUCCESS_HF_VERSION = 5,
  IIMSI_SUCCESS_SAME_VERSION_CACHED = 6,
  IIMSI_FAIL_WRONG_VERSION = -1,
  IIMSI_FAIL_NOT_GRD_PRODUCT = -2,
  IIMSI_FAIL_TORVELS_ALREADY_INSTALLED = -3,
  IIMSI_UNKNOWN_ERROR = -4,
};

// 0 with the installed products (released with IIMSI_FreeGRDProducts), or a
// non-zero error when the records cannot be read.
extern "C" int IIMSI_GetGRDProducts(IIMSI_GRDProduct** products, DWORD* count);
extern "C" int IIMSI_FreeGRDProducts(IIMSI_GRDProduct* products, DWORD count);
// Whether the package (version, torvel mask, package and product code, type 1
// master or 2 hot fix) must be installed, against the installed master of the
// same product: none installed 1, a hot fix 5, an older one installed 2, a
// newer one -1, the same version with the same torvels -3, the same version
// with other torvels 4 when the installed package is the requested one, else 3;
// a product code that is not a GUID -2. The installed products come back in
// `products` (released as above).
extern "C" int IIMSI_GetProductsToInstallFromGUID(const wchar_t* version, DWORD installMask, const wchar_t* packageCode,
                                                  const wchar_t* productCode, DWORD packageType,
                                                  const wchar_t* installPath, IIMSI_GRDProduct** products,
                                                  DWORD* count);
// The torvels the package at `packagePath` can install: its property
// MAX_INST_MODE (decimal or "0x" hex). 0, or the installer's error opening or
// querying the package; ERROR_INVALID_DATA when the property is missing or not a number.
extern "C" int IIMSI_GetSupportedTorvels(const wchar_t* packagePath, DWORD* supported);
// Whether installing the package needs a restart: its execute sequence
// schedules or forces one (a suppressed restart is still owed). 0, or the
// installer's error opening or querying the package.
extern "C" int IIMSI_IsRebootRequired(const wchar_t* packagePath, BOOL* required);
