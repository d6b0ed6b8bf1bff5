/*
 * Provides the basic Win32 services on Linux: the last error, GUID text and creation, clocks and
 * calendar conversions, and the handle table. Time conversions pass through one 64-bit count of
 * 100 ns units since 1601, which is split into or joined from a FILETIME at the edges. Handles are
 * keys in a process-wide table guarded by a mutex, and each object counts the handles that refer
 * to it. Closing the last one calls the object's hook after the mutex is released. Failures are
 * mostly reported through a last error kept per thread.
 */
#include "platform/base.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/clock.h"

namespace {

// One per thread, so a failure on one thread can't overwrite the code another is about to read.
thread_local DWORD t_lastError = 0;

constexpr int64_t kTicksPerSecond = 10000000;       // FILETIME counts 100 ns
constexpr int64_t kEpochDifference = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // makes the month lengths a regular pattern from March on.
  y -= m <= 2;
  // Rounds down for negative years as well; plain division would round toward zero. An era is 400
  // years, or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01 the era is 5 and the day within it 0, so 5 * 146097 - 719468 = 11017 days after
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: 11017 becomes 730485, which is era 5, day 0, and so 2000-03-01.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days up to this point of the era, so that dividing by 365 gives the right
  // year even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Counts from March: 0 to 9 are March to December, 10 and 11 January and February, which the
  // next line moves to the following calendar year.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Joins the two 32-bit halves, since arithmetic on them separately would lose the carry.
uint64_t toU64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME fromU64(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// Current UTC time in 100 ns units since 1601.
uint64_t nowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The Unix epoch itself comes out as 116444736000000000. Nanoseconds below 100 are cut off.
  return static_cast<uint64_t>(ts.tv_sec + kEpochDifference) * kTicksPerSecond + static_cast<uint64_t>(ts.tv_nsec / 100);
}

// Offset of local time from UTC, in seconds, at the given UTC second.
long localOffsetAt(time_t utc) {
  tm local{};
  localtime_r(&utc, &local);
  // Positive east of Greenwich, the opposite sign of a Windows bias.
  return local.tm_gmtoff;
}

bool isDaylightAt(time_t utc) {
  tm local{};
  localtime_r(&utc, &local);
  // A negative value means unknown and counts as no daylight time.
  return local.tm_isdst > 0;
}

bool validSystemTime(const SYSTEMTIME& st) {
  // February starts with 29 days and is cut to 28 below: 2000 is a leap year, 1900 is not.
  static const unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked here, before it is used as an index into the table. The day of the week
  // is not looked at.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return false;
  unsigned days = kDays[st.wMonth - 1];
  bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  if (st.wMonth == 2 && !leap) days = 28;
  return st.wDay <= days && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

struct HandleTable {
  std::mutex mutex;
  // An entry shares ownership of its object, so an open handle keeps it alive.
  std::unordered_map<uintptr_t, std::shared_ptr<hvda::platform::KernelObject>> entries;
  // Only ever increases, so a closed handle's value is not soon given to another object, and a
  // stale handle finds nothing.
  uintptr_t next = 0x100;
};

HandleTable& handleTable() {
  // Never destroyed: threads still running at exit may close handles.
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

extern "C" DWORD GetLastError() { return t_lastError; }
extern "C" void SetLastError(DWORD error) { t_lastError = error; }

extern "C" const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

extern "C" int StringFromGUID2(REFGUID g, LPOLESTR buffer, int cchMax) {
  // The text takes 38 characters and a NUL. A smaller buffer is left untouched and 0 is returned.
  if (buffer == nullptr || cchMax < 39) return 0;
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  int pos = 0;
  auto hex = [&](uint64_t v, int digits) {
    // Writes the highest digit first, with leading zeros: 0xAB in 2 digits gives A, then B.
    for (int i = digits - 1; i >= 0; --i) buffer[pos++] = kHex[(v >> (4 * i)) & 0xF];
  };
  buffer[pos++] = L'{';
  hex(g.Data1, 8);
  buffer[pos++] = L'-';
  hex(g.Data2, 4);
  buffer[pos++] = L'-';
  hex(g.Data3, 4);
  buffer[pos++] = L'-';
  // The first two bytes of Data4 form the fourth group; the other six follow the last hyphen.
  hex(g.Data4[0], 2);
  hex(g.Data4[1], 2);
  buffer[pos++] = L'-';
  for (int i = 2; i < 8; ++i) hex(g.Data4[i], 2);
  buffer[pos++] = L'}';
  buffer[pos++] = L'\0';
  // The count includes the NUL, so success returns 39.
  return pos;
}

// Reads exactly the given number of digits; the caller must have checked that the text is long
// enough. On failure out may hold a partial value.
static bool parseHex(const wchar_t* s, int digits, uint64_t& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    wchar_t c = s[i];
    int v;
    if (c >= L'0' && c <= L'9') {
      v = c - L'0';
    } else if (c >= L'a' && c <= L'f') {
      v = c - L'a' + 10;
    } else if (c >= L'A' && c <= L'F') {
      v = c - L'A' + 10;
    } else {
      return false;
    }
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 31.
    out = (out << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

extern "C" HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  // Only the braced form is accepted, as Windows does for a CLSID text.
  if (std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' || text[14] != L'-' ||
      text[19] != L'-' || text[24] != L'-') {
    return CO_E_CLASSSTRING;
  }
  // Parsed into a local, so a malformed text leaves the caller's GUID unchanged.
  GUID g{};
  uint64_t v;
  if (!parseHex(text + 1, 8, v)) return CO_E_CLASSSTRING;
  g.Data1 = static_cast<uint32_t>(v);
  if (!parseHex(text + 10, 4, v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<uint16_t>(v);
  if (!parseHex(text + 15, 4, v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<uint16_t>(v);
  // The positions of the byte pairs; 24 is the hyphen, so the list jumps from 22 to 25.
  const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!parseHex(text + offsets[i], 2, v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *clsid = g;
  return S_OK;
}

extern "C" HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  HRESULT hr = CLSIDFromString(text, iid);
  // Same parsing and same null handling; only the code for a malformed text differs.
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

extern "C" HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  static std::mutex mutex;
  static std::random_device device;
  uint8_t bytes[16];
  {
    // The random device is shared by all callers, and its use from several threads must be
    // serialised.
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 16; i += 4) {
      uint32_t r = device();
      std::memcpy(bytes + i, &r, 4);
    }
  }
  // A version 4 (random) UUID.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, A or B. The version 4 above
  // sits in byte 7, the high byte of Data3 on a little-endian machine.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::memcpy(&guid->Data1, bytes, 4);
  std::memcpy(&guid->Data2, bytes + 4, 2);
  std::memcpy(&guid->Data3, bytes + 6, 2);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return S_OK;
}

// ---- times ---------------------------------------------------------------------

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (st == nullptr || ft == nullptr || !validSystemTime(*st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay);
  // Whole seconds since 1601; one second into 1970 gives 11644473601. The milliseconds are added
  // below as 10000 units each.
  int64_t seconds = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond + kEpochDifference;
  *ft = fromU64(static_cast<uint64_t>(seconds) * kTicksPerSecond + static_cast<uint64_t>(st->wMilliseconds) * 10000);
  return TRUE;
}

extern "C" BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (ft == nullptr || st == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = toU64(*ft);
  // Values with the top bit set are refused, as on Windows, which also keeps the year within a
  // WORD.
  if (v >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t totalSeconds = static_cast<int64_t>(v / kTicksPerSecond) - kEpochDifference;
  // Rounds down for times before 1970: -1 second gives day -1, and the next line then yields
  // second 86399 of that day.
  int64_t days = totalSeconds >= 0 ? totalSeconds / 86400 : -((-totalSeconds + 86399) / 86400);
  int64_t secOfDay = totalSeconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // 1970-01-01 was a Thursday.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);
  st->wHour = static_cast<WORD>(secOfDay / 3600);
  st->wMinute = static_cast<WORD>((secOfDay / 60) % 60);
  st->wSecond = static_cast<WORD>(secOfDay % 60);
  // The remainder below a millisecond is dropped, so converting back may give a slightly earlier
  // time.
  st->wMilliseconds = static_cast<WORD>((v % kTicksPerSecond) / 10000);
  return TRUE;
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (ft != nullptr) *ft = fromU64(nowFileTime());
}

extern "C" void GetSystemTime(LPSYSTEMTIME st) {
  FILETIME ft = fromU64(nowFileTime());
  FileTimeToSystemTime(&ft, st);
}

static time_t unixSecondsOf(uint64_t fileTime) {
  // Negative for times before 1970; the fraction of a second is cut off.
  return static_cast<time_t>(static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochDifference);
}

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (ft == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = toU64(*ft);
  // Windows applies the bias in force now, not at the given time.
  long offset = localOffsetAt(time(nullptr));
  *local = fromU64(v + static_cast<uint64_t>(static_cast<int64_t>(offset) * kTicksPerSecond));
  return TRUE;
}

extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (ft == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Uses the present offset too, so this undoes FileTimeToLocalFileTime exactly while the offset
  // stays the same.
  long offset = localOffsetAt(time(nullptr));
  *ft = fromU64(toU64(*local) - static_cast<uint64_t>(static_cast<int64_t>(offset) * kTicksPerSecond));
  return TRUE;
}

extern "C" void GetLocalTime(LPSYSTEMTIME st) {
  uint64_t now = nowFileTime();
  // Uses the offset for the very instant read above, so time and offset agree even around a clock
  // change.
  long offset = localOffsetAt(unixSecondsOf(now));
  FILETIME ft = fromU64(now + static_cast<uint64_t>(static_cast<int64_t>(offset) * kTicksPerSecond));
  FileTimeToSystemTime(&ft, st);
}

extern "C" DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tz) {
  if (tz == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // Zeroing leaves the transition dates empty and ends both names: at most 31 characters are
  // copied below.
  std::memset(tz, 0, sizeof(*tz));
  // Loads the zone settings, from which the two names in tzname are taken.
  tzset();
  time_t now = time(nullptr);
  bool daylight = isDaylightAt(now);
  long offset = localOffsetAt(now);
  // Daylight time is taken as one hour. With an offset of 7200 in summer the standard offset is
  // 3600 and Bias is -60, as a bias is minutes to add to local time to get UTC.
  long standardOffset = daylight ? offset - 3600 : offset;
  tz->Bias = static_cast<LONG>(-standardOffset / 60);
  tz->StandardBias = 0;
  tz->DaylightBias = -60;
  auto copyName = [](WCHAR* dst, const char* src) {
    // The cast through unsigned char keeps bytes above 127 from turning into negative characters.
    for (int i = 0; i < 31 && src != nullptr && src[i] != '\0'; ++i) dst[i] = static_cast<unsigned char>(src[i]);
  };
  copyName(tz->StandardName, tzname[0]);
  copyName(tz->DaylightName, tzname[1]);
  return daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

extern "C" BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* universal,
                                                LPSYSTEMTIME local) {
  FILETIME ft;
  if (universal == nullptr || local == nullptr || !SystemTimeToFileTime(universal, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t offsetSeconds;
  if (tz == nullptr) {
    // Without a zone, the host's offset at the given moment counts, not the one in force now.
    offsetSeconds = localOffsetAt(unixSecondsOf(toU64(ft)));
  } else {
    // A given zone is applied with its standard bias: a Bias of -60 gives 3600 seconds ahead of
    // UTC.
    offsetSeconds = -static_cast<int64_t>(tz->Bias + tz->StandardBias) * 60;
  }
  // The input was already turned into ft, so both time pointers may name the same structure.
  FILETIME out = fromU64(toU64(ft) + static_cast<uint64_t>(offsetSeconds * kTicksPerSecond));
  return FileTimeToSystemTime(&out, local);
}

extern "C" BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                                LPSYSTEMTIME universal) {
  FILETIME ft;
  if (universal == nullptr || local == nullptr || !SystemTimeToFileTime(local, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t offsetSeconds;
  if (tz == nullptr) {
    // The offset at the local time is found from the offset near it.
    offsetSeconds = localOffsetAt(unixSecondsOf(toU64(ft)));
    // The first offset treats the local time as UTC; subtracting it gives nearly the true instant,
    // whose offset is then used. At UTC+2, 12:00 is looked up again as 10:00 UTC.
    offsetSeconds = localOffsetAt(unixSecondsOf(toU64(ft)) - offsetSeconds);
  } else {
    offsetSeconds = -static_cast<int64_t>(tz->Bias + tz->StandardBias) * 60;
  }
  // Subtracted here, where SystemTimeToTzSpecificLocalTime adds the same offset.
  FILETIME out = fromU64(toU64(ft) - static_cast<uint64_t>(offsetSeconds * kTicksPerSecond));
  return FileTimeToSystemTime(&out, universal);
}

extern "C" LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // Neither pointer is checked, so both must be valid.
  uint64_t x = toU64(*a), y = toU64(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The low 32 bits of the 64-bit count, so it wraps to 0 after about 49.7 days; compare by unsigned
// subtraction.
extern "C" DWORD GetTickCount() { return static_cast<DWORD>(hvda::platform::agentMilliseconds()); }
extern "C" ULONGLONG GetTickCount64() { return hvda::platform::agentMilliseconds(); }

extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return FALSE;
  timespec ts{};
  // The monotonic clock does not jump when the wall clock is set, so differences measure elapsed
  // time.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  // Must match the counter's unit, which is nanoseconds: 1000000000 counts a second.
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

extern "C" DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// ---- kernel objects ----------------------------------------------------------

namespace hvda::platform {

KernelObject::~KernelObject() = default;

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
  // An empty pointer gets no entry and gives a null handle.
  if (!object) return nullptr;
  auto& table = handleTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  uintptr_t value = table.next;
  table.next += 4;  // handle values are multiples of 4, as on Windows
  // Counted under the table's mutex, as is the decrement in removeHandle, so the number stays in
  // step with the entries.
  ++object->handleCount_;
  table.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  auto& table = handleTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (it == table.entries.end()) return nullptr;
  // Returns a shared reference, so the object outlives a CloseHandle on another thread while the
  // caller uses it. The last error is left to the caller when nothing is found.
  return it->second;
}

bool removeHandle(HANDLE handle) {
  // Declared outside the locked block so that the hook, and perhaps the object's destruction, run
  // without the mutex. Either may close other handles, which would otherwise deadlock.
  std::shared_ptr<KernelObject> object;
  {
    auto& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    object = std::move(it->second);
    table.entries.erase(it);
    // Other handles still refer to the object, so its hook must not run yet.
    if (--object->handleCount_ != 0) return true;
  }
  object->onLastHandleClosed();
  return true;
}

}  // namespace hvda::platform

extern "C" BOOL CloseHandle(HANDLE handle) {
  // The pseudo handles have no table entry; closing them succeeds and does nothing.
  if (handle == hvda::platform::currentProcessPseudoHandle() || handle == hvda::platform::currentThreadPseudoHandle()) {
    return TRUE;
  }
  return hvda::platform::removeHandle(handle) ? TRUE : FALSE;
}

extern "C" BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                DWORD /*access*/, BOOL /*inherit*/, DWORD options) {
  using namespace hvda::platform;
  // Both processes must be the current one, because the table holds only this process's handles.
  if (sourceProcess != currentProcessPseudoHandle() || targetProcess != currentProcessPseudoHandle() ||
      target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The new handle refers to the same object, not a copy, so state changed through one is seen
  // through the other.
  auto object = lookupHandle(source);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = insertHandle(object);
  // The new handle is inserted before the source is removed: the count goes from 1 to 2 and back
  // to 1, so the hook for the last close does not run.
  if (options & DUPLICATE_CLOSE_SOURCE) removeHandle(source);
  return TRUE;
}

// A constant that needs no closing; DuplicateHandle accepts it as either process argument.
extern "C" HANDLE GetCurrentProcess() { return hvda::platform::currentProcessPseudoHandle(); }
extern "C" HANDLE GetCurrentThread() { return hvda::platform::currentThreadPseudoHandle(); }

// LocalAlloc and LocalFree live with the other allocators in heap.cpp.
