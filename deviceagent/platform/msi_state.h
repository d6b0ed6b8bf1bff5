// The installer's machine state: installed products and applied patches with
// their cached packages, in <installer folder>/state.db (SQLite). Each change
// is one transaction, so a run killed at any point leaves a product recorded
// whole or not at all. Not for code above the layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hvda::platform::msi {

struct ProductRecord {
  std::string code;  // product code in braces, upper case
  std::string packageCode;
  std::string name;
  std::string version;
  std::string manufacturer;
  std::string language;
  std::string upgradeCode;
  std::string localPackage;  // host path of the cached package
  std::string installDate;   // YYYYMMDD
  std::string installLocation;
};

struct InstalledFile {
  std::string key;  // File key
  std::string component;
  std::string path;  // host path
};

struct PatchRecord {
  std::string code;
  std::string product;
  std::string localPackage;
  std::string displayName;
  std::string installDate;
};

// Every call opens its own connection; false when the database cannot be used.
bool loadProduct(const std::string& code, ProductRecord* product);
bool listProducts(std::vector<ProductRecord>* products);
bool loadFiles(const std::string& product, std::vector<InstalledFile>* files);
bool listPatches(const std::string& product, std::vector<PatchRecord>* patches);  // empty product: all

// Records a product with its files (replacing an earlier record of it).
bool saveProduct(const ProductRecord& product, const std::vector<InstalledFile>& files);
// Forgets a product, its files and its patches.
bool removeProduct(const std::string& code);
bool savePatch(const PatchRecord& patch);

// A restart asked for by a run, kept with the boot it was asked in.
bool recordRebootRequest();
bool rebootRequestPending();

// The canonical form of a product or patch code: braces and upper case; empty
// when `text` is not a GUID in braces.
std::string canonicalCode(const std::string& text);

}  // namespace hvda::platform::msi
