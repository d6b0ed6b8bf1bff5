/*
 * Keeps string tables per module in memory and serves them in wide and narrow form.
 * registerStrings fills the tables, and both loaders look texts up through find. One mutex guards
 * the tables but is released before a text is copied, which works because stored texts are neither
 * freed nor changed.
 */
#include "platform/resources.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/text.h"

namespace hvda::platform {
namespace {

struct Strings {
  std::mutex lock;
  // Points into store, where each text has its own allocation, so its address holds when the
  // vector grows.
  std::unordered_map<HINSTANCE, std::map<UINT, const std::wstring*>> tables;
  // Texts are never released: LoadStringW's pointer form hands out their address.
  std::vector<std::unique_ptr<std::wstring>> store;
};
Strings& strings() {
  static auto* s = new Strings;  // never destroyed, for threads still running at exit
  return *s;
}

// The text of an id, or nullptr with the last error set.
const std::wstring* find(HINSTANCE module, UINT id) {
  Strings& s = strings();
  std::lock_guard<std::mutex> guard(s.lock);
  auto table = s.tables.find(module);
  if (table == s.tables.end()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  auto it = table->second.find(id);
  if (it == table->second.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

}  // namespace

// Merges into what the module already has: a repeated id gets the new text, other ids stay.
void registerStrings(HINSTANCE module, const std::map<UINT, std::wstring>& table) {
  Strings& s = strings();
  std::lock_guard<std::mutex> guard(s.lock);
  auto& target = s.tables[module];
  for (const auto& [id, text] : table) {
    s.store.push_back(std::make_unique<std::wstring>(text));
    target[id] = s.store.back().get();
  }
}

void unregisterStrings(HINSTANCE module) {
  Strings& s = strings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Drops only the lookup entries; pointers handed out earlier remain valid.
  s.tables.erase(module);
}

}  // namespace hvda::platform

using namespace hvda::platform;

extern "C" int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  if (buffer == nullptr || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring* text = find(instance, id);
  if (text == nullptr) {
    if (bufferMax > 0) buffer[0] = 0;
    return 0;
  }
  // With size 0 the buffer receives a pointer to the stored text, so it must have room for one.
  if (bufferMax == 0) {
    *reinterpret_cast<const wchar_t**>(buffer) = text->data();
    return static_cast<int>(text->size());
  }
  // Keeps a place for the terminator: with bufferMax 4, "Hello" is cut to "Hel" and 3 is returned.
  size_t n = text->size() < static_cast<size_t>(bufferMax) ? text->size() : static_cast<size_t>(bufferMax) - 1;
  std::memcpy(buffer, text->data(), n * sizeof(wchar_t));
  buffer[n] = 0;
  return static_cast<int>(n);
}

extern "C" int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
  // Size 0 is refused here, as the narrow text is a local that no pointer could outlive.
  if (buffer == nullptr || bufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring* text = find(instance, id);
  if (text == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  // Converted before cutting because bufferMax counts narrow bytes, which can differ from the wide
  // length.
  std::string narrow = toAnsi(*text);
  size_t n = narrow.size() < static_cast<size_t>(bufferMax) ? narrow.size() : static_cast<size_t>(bufferMax) - 1;
  std::memcpy(buffer, narrow.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}
