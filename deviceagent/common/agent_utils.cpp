/*
 * Reads and writes the agent's registry values, works out its own version, converts times, texts
 * and COM arrays, and packs and unpacks QMDOC documents. The registry calls open the key anew and
 * let a small owner object close it, so a changed value is seen at the next call. The
 * response-time probe takes its time-outs from there and sends one request through the HTTP class.
 * The dotted version is derived from the build number and cached under a mutex, the one state kept
 * between calls. COM arrays and document buffers given out through pointers pass to the caller.
 */
#include "common/agent_utils.h"

#include <cstdlib>
#include <cwchar>
#include <mutex>

#include "comm/http/http_call_curl.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "platform/maker/fde_authentication.h"
#include "platform/maker/grisholm.h"

namespace {

// Owns one open registry key and closes it on whichever path the function leaves. Use one object
// per open: a second open into the same handle would lose the first. When the open failed the
// handle is still null and nothing is closed.
struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle != nullptr) RegCloseKey(handle);
  }
};

// A REG_DWORD of the agent's key; false when the key or value is missing or of another type.
bool readAgentDword(const wchar_t* name, DWORD& value) {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                    &key.handle) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0, data = 0, size = sizeof(data);
  // size limits the read to four bytes, so a longer value makes the query fail instead of
  // overrunning data. The caller's value is written after both checks, so it keeps its default on
  // failure.
  if (RegQueryValueExW(key.handle, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return false;
  }
  value = data;
  return true;
}

bool isSeparatorDot(wchar_t c) { return c == L'.'; }

}  // namespace

// ---- time-outs ------------------------------------------------------------------------

DWORD g_readDAConnectTimeoutFromReg() {
  // A missing value and a stored 0 both give 0; just a value that was read is logged.
  DWORD value = 0;
  if (!readAgentDword(L"HvConnectingTimeoutMS", value)) return 0;
  log("g_readDAConnectTimeoutFromReg", LOG_DEBUG, L"Timeout: ConnectTimeout read from reg: %lu milliseconds", value);
  return value;
}

DWORD g_readDATransferTimeoutFromReg() {
  DWORD value = 0;
  if (!readAgentDword(L"HvTransferTimeoutMS", value)) return 0;
  log("g_readDATransferTimeoutFromReg", LOG_DEBUG, L"Timeout: TransferTimeout read from reg: %lu milliseconds",
      value);
  return value;
}

DWORD g_readDATransferTimeoutFromRegMSI() {
  // The default of 600000 ms (ten minutes) stands when the value cannot be read, because
  // readAgentDword leaves its output alone on failure. That is why its result is not tested here,
  // and why the log line shows the figure in use either way.
  DWORD value = 600000;
  readAgentDword(L"HvTransferTimeoutMSMsi", value);
  log("g_readDATransferTimeoutFromRegMSI", LOG_DEBUG, L"Timeout: TransferTimeout: %lu milliseconds", value);
  return value;
}

// Sends one proximity request and reports how long it took. responseTime is written on success
// alone, while caCertError is reset once the request is set up and can be true even when the call
// returns false. The header lines are passed on by pointer, so the vector must live until the call
// returns.
bool g_getRespTime(const std::wstring& host, int port, const std::wstring& path, int& responseTime,
                   bool& caCertError, const std::wstring& expectedServerName,
                   const std::vector<std::wstring>* headerLines, bool checkWithCaFile, bool newCaCert) {
  HttpRequest request;
  request.host = host;
  request.path = path;
  request.port = port;
  request.connectTimeoutMs = g_readDAConnectTimeoutFromReg();
  request.transferTimeoutMs = g_readDATransferTimeoutFromReg();
  request.requestType = HTTP_REQUEST_TYPE_PROXIMITY;
  request.expectedServerName = expectedServerName;
  request.explicitHeaders = headerLines;
  caCertError = false;
  if (checkWithCaFile) {
    std::string folder = hvda::platform::toAnsi(getModuleFolder());
    char caFile[520];
    // One byte is held back and set to zero below, because _snprintf does not terminate a text
    // that fills its limit.
    _snprintf(caFile, sizeof(caFile) - 1, "%s\\%s", folder.c_str(), newCaCert ? "newCacert.txt" : "caCert.txt");
    caFile[sizeof(caFile) - 1] = '\0';
    // Without the certificate file there is nothing to verify against, so no request is sent;
    // caCertError stays false in that case.
    if (!PathFileExistsA(caFile)) return false;
    log("g_getRespTime", LOG_INFO, L"verification cacert path: %S", caFile);
    if (newCaCert) request.requestType = HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA;
    request.verifCertPath = hvda::platform::fromAnsi(caFile);
    // Checking a certificate needs TLS, so this overrides the port the caller passed in.
    request.https = true;
    request.port = 443;
  }
  CHTTPCall_curl call;
  int rc = call.sendReq(request);
  // Read before the result code is tested, so that a request that failed over its certificate
  // still sets the flag.
  if (request.proximityCacertFail) {
    log("g_getRespTime", LOG_DEBUG, L"SSL caCert error, setting flag caCertConnectionError to true");
    caCertError = true;
  }
  if (rc != 0) return false;
  responseTime = request.sendDuration;
  return true;
}

// ---- COM arrays ---------------------------------------------------------------------------

bool g_createSAFromBA(const BYTE* bytes, DWORD length, SAFEARRAY** array) {
  if (array == nullptr || (bytes == nullptr && length != 0)) return false;
  SAFEARRAYBOUND bound{length, 0};
  SAFEARRAY* sa = SafeArrayCreate(VT_UI1, 1, &bound);
  if (sa == nullptr) {
    log("g_createSAFromBA", LOG_ERROR, L"SafeArrayCreate failed");
    return false;
  }
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) {
    log("g_createSAFromBA", LOG_ERROR, L"SafeArrayAccessData failed");
    SafeArrayDestroy(sa);
    return false;
  }
  if (length != 0) std::memcpy(data, bytes, length);
  // The lock taken by SafeArrayAccessData has to be released before the array is handed out, as a
  // locked array cannot be destroyed.
  if (FAILED(SafeArrayUnaccessData(sa))) {
    log("g_createSAFromBA", LOG_ERROR, L"SafeArrayUnaccessData failed");
    SafeArrayDestroy(sa);
    return false;
  }
  *array = sa;
  return true;
}

// Builds an array with one string per element in the same order; an empty vector gives an empty
// array. On success the caller owns it.
bool g_createSAOfBSTRFromStrVector(const std::vector<std::wstring>& texts, SAFEARRAY** array) {
  if (array == nullptr) return false;
  SAFEARRAYBOUND bound{static_cast<ULONG>(texts.size()), 0};
  SAFEARRAY* sa = SafeArrayCreate(VT_BSTR, 1, &bound);
  if (sa == nullptr) {
    log("g_createSAOfBSTRFromStrVector", LOG_ERROR, L"SafeArrayCreate failed");
    return false;
  }
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    // The length is passed explicitly, so a text with a zero character inside is copied whole.
    BSTR text = SysAllocStringLen(texts[static_cast<size_t>(i)].c_str(),
                                  static_cast<UINT>(texts[static_cast<size_t>(i)].size()));
    if (text == nullptr) {
      log("g_createSAOfBSTRFromStrVector", LOG_ERROR, L"SysAllocString failed");
      // Destroying the array also frees the strings already stored in it, so a failure halfway
      // leaves nothing behind.
      SafeArrayDestroy(sa);
      return false;
    }
    HRESULT hr = SafeArrayPutElement(sa, &i, text);
    SysFreeString(text);  // the array keeps its own copy
    if (FAILED(hr)) {
      log("g_createSAOfBSTRFromStrVector", LOG_ERROR, L"SafeArrayPutElement failed");
      SafeArrayDestroy(sa);
      return false;
    }
  }
  *array = sa;
  return true;
}

// ---- texts ---------------------------------------------------------------------------------

void maskTagValues(int count, const wchar_t* const* tags, const wchar_t* endText, std::wstring& text) {
  if (tags == nullptr || endText == nullptr || *endText == L'\0') return;
  std::wstring end(endText);
  for (int t = 0; t < count; ++t) {
    // An empty tag would match at every position, so it is skipped along with a null one.
    if (tags[t] == nullptr || *tags[t] == L'\0') continue;
    std::wstring tag(tags[t]);
    size_t pos = 0;
    while ((pos = text.find(tag, pos)) != std::wstring::npos) {
      size_t start = pos + tag.size();
      size_t stop = text.find(end, start);
      // A tag with no end text after it has no bounded value, and later matches of the same tag
      // would have none either, so the search moves on to the next tag.
      if (stop == std::wstring::npos) break;
      if (stop > start) text.replace(start, stop - start, L"Not_Empty");
      // The end text is searched again because the replacement changed the length. In the example
      // above it moves from 6 to 12, and the search resumes at 16, past the inserted text.
      pos = text.find(end, start) + end.size();
    }
  }
}

// strchr also finds the terminator of the list, so a zero character has to be ruled out first.
bool isUrlReserved(char c) { return c != '\0' && std::strchr(":/?#[]@!$&'()*+,;=", c) != nullptr; }

std::string encodeUrl(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (isUrlReserved(*p)) {
      char buffer[8];
      // The reserved characters lie between 0x21 and 0x5D, so %X gives two digits without a width:
      // "?" becomes "%3F". The cast through unsigned char keeps a negative char from widening to
      // eight digits.
      _snprintf(buffer, sizeof(buffer), "%%%X", static_cast<unsigned>(static_cast<unsigned char>(*p)));
      out += buffer;
    } else {
      out += *p;
    }
  }
  return out;
}

// A FILETIME counts units of 100 nanoseconds from the start of 1601, so seconds are multiplied by
// ten million and moved by the distance to 1970. Second 0 gives 116444736000000000, which is then
// split into two 32-bit halves.
void unixTimeToFileTime(INT64 seconds, FILETIME* fileTime) {
  if (fileTime == nullptr) return;
  // Unsigned arithmetic: a count from outside that does not fit wraps instead of overflowing.
  ULONGLONG value = static_cast<ULONGLONG>(seconds) * 10000000ULL + 116444736000000000ULL;
  fileTime->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

std::wstring unixTimeToText(INT64 seconds) {
  // Seconds from 1601 to the last FILETIME the system converts (2^63 - 1 units).
  const INT64 kFirst = -11644473600LL;
  // The first second allowed maps to 0 units. The last maps to 9223372036850000000, just below
  // 2^63 - 1; one second later would pass it. Testing the range first keeps the wrapping
  // arithmetic of unixTimeToFileTime from producing a believable but wrong date.
  const INT64 kLast = 922337203685LL - 11644473600LL;
  if (seconds < kFirst || seconds > kLast) return L"?";
  FILETIME utc, local;
  SYSTEMTIME st;
  unixTimeToFileTime(seconds, &utc);
  // A conversion that fails gives "?" as well, so callers get a printable text for whatever count
  // they pass.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return L"?";
  return formatSystemTime(st);
}

// Writes the date and time as they stand, then the computer's offset from UTC. The time passed in
// must already be local, because nothing is shifted here.
std::wstring formatSystemTime(const SYSTEMTIME& time) {
  std::wstring text = hvda::platform::formatWide(L"%04d-%02d-%02d %02d:%02d:%02d ", time.wYear, time.wMonth,
                                                 time.wDay, time.wHour, time.wMinute, time.wSecond);
  TIME_ZONE_INFORMATION tz;
  DWORD zone = GetTimeZoneInformation(&tz);
  if (zone == TIME_ZONE_ID_INVALID) {
    log("formatSystemTime", LOG_ERROR, L"GetTimeZoneInformation failed");
    // An impossible offset marks the zone as unknown while the date and time stay readable.
    return text + L"+99:99";
  }
  // Windows defines the bias as UTC minus local time in minutes, so the printed sign is the
  // opposite. A bias of 300 with a daylight part of -60 makes 240 and prints "-04:00"; -120 prints
  // "+02:00"; 30 prints "-00:30".
  LONG bias = tz.Bias + (zone == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
  // The sign apart from the hours: less than an hour west has 0 hours and still a minus.
  return text + hvda::platform::formatWide(L"%s%02d:%02d", bias > 0 ? L"-" : L"+", std::abs(bias) / 60,
                                           std::abs(bias) % 60);
}

std::wstring getLocalTimeText() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return formatSystemTime(now);
}

// Tries to open the file twice, half a second apart, which gives another process time to finish
// with it. The open shares reading alone, so it fails while someone has the file open for writing.
// It can block the caller for about 500 ms, and the file may change again after it returns true.
bool waitForReadableFile(const wchar_t* path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) Sleep(500);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return true;
    }
  }
  return false;
}

// Converts in two passes, the first measuring and the second writing. Invalid UTF-8 is refused as
// a whole and gives an empty string, so a caller that must tell bad input from empty input has to
// check the input itself.
std::wstring utf8ToWide(const std::string& text) {
  // Both Windows conversion calls treat a source length of 0 as an error, so an empty text is
  // answered here.
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n) !=
      n) {
    return std::wstring();
  }
  return out;
}

// Uses the same two passes as utf8ToWide, but with flags 0, so it does not ask for invalid
// characters to be refused.
std::string wideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr) !=
      n) {
    return std::string();
  }
  return out;
}

std::wstring g_getRestartReasonName(int reason) {
  switch (reason) {
    case 0:
      return L"REASON_NOT_SET";
    case 1:
      return L"REASON_DOMAIN_SID_CHANGED";
    case 2:
      return L"REASON_OS_REIMAGE";
    default:
      return L"REASON_UNDEFINED";
  }
}

// Reads exactly 20 bytes and writes 40 lower-case digits and a terminator, so the text buffer
// needs room for 41 characters. The high half of a byte comes first: 0xA5 gives "a5".
int g_digestToHex(const BYTE* digest, char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  text[40] = '\0';
  return 40;
}

// ---- versions --------------------------------------------------------------------------

bool splitVersion(const wchar_t* version, DWORD& a, DWORD& b, DWORD& c, DWORD& d) {
  if (version == nullptr) {
    log("splitVersion", LOG_ERROR, L"Version is null");
    return false;
  }
  std::wstring text(version);
  if (text.empty()) {
    log("splitVersion", LOG_ERROR, L"Version has len 0");
    return false;
  }
  // Exactly four dot-separated decimal numbers, each within 32 bits.
  DWORD parts[4] = {0, 0, 0, 0};
  size_t part = 0;
  bool digits = false;
  unsigned long long value = 0;
  // The loop runs one step past the end and sees a dot there, so the last number is closed by the
  // same code as the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    wchar_t ch = i < text.size() ? text[i] : L'.';
    if (ch >= L'0' && ch <= L'9') {
      value = value * 10 + static_cast<unsigned>(ch - L'0');
      digits = true;
      // Stopping as soon as the number passes 32 bits also keeps the 64-bit value from wrapping on
      // a long run of digits.
      if (value > 0xFFFFFFFFull) break;
      continue;
    }
    // Refuses a foreign character, a dot with no digits before it (as in "1..2") and a fifth
    // number. Setting part to 5 makes the test after the loop fail.
    if (!isSeparatorDot(ch) || !digits || part >= 4) {
      part = 5;
      break;
    }
    parts[part++] = static_cast<DWORD>(value);
    value = 0;
    digits = false;
  }
  // Both conditions are needed. "1.2.3" ends with part 3, while "1.2.3.4.99999999999" leaves the
  // loop with part still 4 and is caught by the value alone.
  if (part != 4 || value > 0xFFFFFFFFull) {
    log("splitVersion", LOG_ERROR, L"Version string is invalid");
    return false;
  }
  // The outputs are set together at the end, so a refused version leaves them unchanged.
  a = parts[0];
  b = parts[1];
  c = parts[2];
  d = parts[3];
  return true;
}

bool compareVersions(const wchar_t* first, const wchar_t* second, int& result) {
  DWORD x[4], y[4];
  if (!splitVersion(first, x[0], x[1], x[2], x[3]) || !splitVersion(second, y[0], y[1], y[2], y[3])) return false;
  result = 0;
  for (int i = 0; i < 4; ++i) {
    if (x[i] != y[i]) {
      result = x[i] > y[i] ? -1 : 1;
      break;
    }
  }
  return true;
}

// Reads the version resource of the running program: four numbers from the fixed block and a text
// from the string table. The numbers are already written when the text lookup fails, so after
// false they may be set while the text is not.
bool getMyVersionFromResource(WORD& a, WORD& b, WORD& c, WORD& d, std::wstring& text) {
  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length equal to the buffer size means the path was cut, and a cut path could name another
  // file.
  if (n == 0 || n >= MAX_PATH) return false;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) {
    log("getMyVersionFromResource", LOG_ERROR, L"GetFileVersionInfoSize failed");
    return false;
  }
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path, handle, size, block.data())) {
    log("getMyVersionFromResource", LOG_ERROR, L"GetFileVersionInfo failed");
    return false;
  }
  void* fixedPtr = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", &fixedPtr, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    log("getMyVersionFromResource", LOG_ERROR, L"VerQueryValue, fixed failed");
    return false;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixedPtr);
  // Each 32-bit half packs two parts, the higher one in the upper 16 bits: 0x00560001 reads as 86
  // and 1.
  a = HIWORD(fixed->dwFileVersionMS);
  b = LOWORD(fixed->dwFileVersionMS);
  c = HIWORD(fixed->dwFileVersionLS);
  d = LOWORD(fixed->dwFileVersionLS);
  void* textPtr = nullptr;
  // The string table is stored under a language and code page. The second block is queried if the
  // first is absent, and the call fails when neither has the entry.
  if (!VerQueryValueW(block.data(), L"\\StringFileInfo\\040904e4\\FileVersion", &textPtr, &length) &&
      !VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &textPtr, &length)) {
    log("getMyVersionFromResource", LOG_ERROR, L"VerQueryValue, StringFileInfo failed");
    return false;
  }
  // textPtr points into the block, so the text is copied before the block goes out of scope.
  text = static_cast<const wchar_t*>(textPtr);
  return true;
}

// Reads the version string of the running program, parses it and takes the build number from the
// parsed form. The string and the parsed version are separate allocations, each with its own
// release call. The output is written on success alone.
bool getMyWLTBuildNumber(DWORD& number) {
  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    log("getMyWLTBuildNumber", LOG_ERROR, L"GetModuleFileName failed");
    return false;
  }
  char* text = nullptr;
  if (hvvi_get_str(path, &text) != 0) {
    log("getMyWLTBuildNumber", LOG_ERROR, L"hvvi_get_str failed");
    return false;
  }
  hvvi_version* version = nullptr;
  if (hvvi_str2vi(text, &version) != 0) {
    log("getMyWLTBuildNumber", LOG_ERROR, L"hvvi_str2vi failed");
    // The parse failed, so there is just the string to release here.
    hvvi_free_str(text);
    return false;
  }
  number = hvvi_get_build_number(version);
  hvvi_free_vi(version);
  hvvi_free_str(text);
  return true;
}

bool g_getDAVersion(std::wstring& version) {
  // The parts are computed once for the process; while the number cannot be
  // read the call reports failure (with the kept parts, -1 each, in the text).
  static std::mutex mutex;
  static bool known = false;
  static int parts[4] = {-1, -1, -1, -1};
  // Held until the text is formatted, so one thread cannot read the parts while another is still
  // filling them in.
  std::lock_guard<std::mutex> lock(mutex);
  if (!known) {
    DWORD n = 0;
    if (getMyWLTBuildNumber(n)) {
      // The build number packs the four parts in decimal digits, the last four being the final
      // part. 986001234 splits into 9, 86, 0 and 1234 and reads "9.86.0.1234".
      parts[0] = static_cast<int>(n / 100000000);
      parts[1] = static_cast<int>(n / 1000000 % 100);
      parts[2] = static_cast<int>(n / 10000 % 100);
      parts[3] = static_cast<int>(n % 10000);
      // Set just after a successful read, so a failed one is tried again at the next call.
      known = true;
    } else {
      log("g_getDAVersion", LOG_ERROR, L"Failed to get WLT build number");
    }
  }
  version = hvda::platform::formatWide(L"%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
  return known;
}

// Collects what can be read and logs it in one line. A source that fails is logged by itself and
// does not stop the others, so zeros, an empty text or -1 parts in the line stand for values that
// could not be read.
void g_logVersionInfo() {
  WORD a = 0, b = 0, c = 0, d = 0;
  std::wstring fileVersion, daVersion;
  DWORD build = 0;
  if (!getMyVersionFromResource(a, b, c, d, fileVersion)) log("g_logVersionInfo", LOG_ERROR, L"getMyVersionFromResource failed");
  if (!getMyWLTBuildNumber(build)) log("g_logVersionInfo", LOG_ERROR, L"getMyWLTBuildNumber failed");
  if (!g_getDAVersion(daVersion)) log("g_logVersionInfo", LOG_ERROR, L"g_getDAVersion failed");
  std::wstring line = hvda::platform::formatWide(
      L"DA version: %s, hvda.exe file version: %d.%d.%d.%d (%s), WLT build number: %d", daVersion.c_str(), a, b, c,
      d, fileVersion.c_str(), static_cast<int>(build));
  if (line.size() > 255) line.resize(255);
  log("g_logVersionInfo", LOG_INFO, L"%s", line.c_str());
}

// ---- stored values ----------------------------------------------------------------------------

int g_storePATVersionInReg(UINT64 version) {
  Key key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentRegistryKey, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key.handle);
  if (rc != ERROR_SUCCESS) {
    if (rc == ERROR_FILE_NOT_FOUND) {
      log("g_storePATVersionInReg", LOG_ERROR, L"DA registry key does not exist");
    } else if (rc == ERROR_ACCESS_DENIED) {
      log("g_storePATVersionInReg", LOG_ERROR, L"DA registry key, not allowed to open for setting value");
    } else {
      log("g_storePATVersionInReg", LOG_ERROR, L"DA registry key, failed to open");
    }
    return da_result::kGeneralFailure;
  }
  // The query may fill 100 characters. The zeroed one after them ends the text, since registry
  // strings need not be stored with a terminator.
  WCHAR stored[101] = {};
  DWORD size = 100 * sizeof(WCHAR);
  DWORD type = 0;
  if (RegQueryValueExW(key.handle, L"PATVersion", nullptr, &type, reinterpret_cast<LPBYTE>(stored), &size) ==
          ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    stored[100] = L'\0';
    wchar_t* end = nullptr;
    // wcstoull reports a number too large for 64 bits through errno and does not clear it on
    // success, so an old error would be taken for a new one.
    errno = 0;
    unsigned long long current = std::wcstoull(stored, &end, 10);
    // wcstoull takes "-5" as 2^64 - 5, which would keep every later version out.
    const bool negative = stored[std::wcsspn(stored, L" \t\n\v\f\r")] == L'-';
    // A stored text with no number, a minus sign or an overflow does not count as a version and is
    // overwritten below, as is a value that was missing or too long to read.
    if (end != stored && errno == 0 && !negative && current >= version) return da_result::kSuccess;
  }
  std::wstring text = std::to_wstring(version);
  if (RegSetValueExW(key.handle, L"PATVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) != ERROR_SUCCESS) {
    log("g_storePATVersionInReg", LOG_ERROR, L"Failed to set PATVersion in registry");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

// Computes a 32-byte hash of the password with a library loaded from the agent's own folder. The
// library is loaded and unloaded within the call, and the result is copied into the caller's blob.
bool g_createPwdHash(const wchar_t* password, const CBlob& salt, CBlob& hash) {
  std::wstring path = getModuleFolder() + L"\\HV.RAVO.Console.FDE.Authentication.dll";
  log("g_createPwdHash", LOG_DEBUG, L"fullPath of HV.RAVO.Console.FDE.Authentication.dll %s", path.c_str());
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    log("g_createPwdHash", LOG_ERROR, L"LoadLibrary HV.RAVO.Console.FDE.Authentication.dll failed");
    return false;
  }
  // GetProcAddress returns an untyped address, so these signatures must match the library's
  // exports exactly; the compiler cannot notice a difference.
  typedef int (*HashFn)(const wchar_t*, int, const BYTE*, DWORD, DWORD, BYTE**);
  typedef void (*FreeFn)(BYTE*, DWORD);
  auto hashPassword = reinterpret_cast<HashFn>(GetProcAddress(module, "HashPassword"));
  if (hashPassword == nullptr) {
    log("g_createPwdHash", LOG_ERROR, L"Function HashPassword not found");
    FreeLibrary(module);
    return false;
  }
  // Looked up before hashing, so that a hash is not produced when there is no way to wipe and free
  // it.
  auto zeroFree = reinterpret_cast<FreeFn>(GetProcAddress(module, "ZeroFreeHash"));
  if (zeroFree == nullptr) {
    log("g_createPwdHash", LOG_ERROR, L"Function ZeroFreeHash not found");
    FreeLibrary(module);
    return false;
  }
  BYTE* out = nullptr;
  const DWORD kHashLength = 32;
  bool ok = hashPassword(password, 10, salt.getData(), salt.getSize(), kHashLength, &out) == 0 && out != nullptr;
  if (ok) ok = hash.assign(out, kHashLength) == 0;
  // The buffer belongs to the library, so its own function must free it, before the library is
  // unloaded and even when the copy failed.
  if (out != nullptr) zeroFree(out, kHashLength);
  FreeLibrary(module);
  return ok;
}

// Writes the hash and then the salt as binary values under the product key, and returns success
// when both were stored. agentVariant selects the value names ending in DA, the pair that
// deleteUninstVerifDataDA removes. A hash can be verified just with the salt it was made with, so
// pass the two from the same computation.
int g_storeUninstVerifDataInReg(bool agentVariant, const BYTE* hash, DWORD hashLength, const BYTE* salt,
                                DWORD saltLength) {
  const char* scope = "g_storeUninstVerifDataInReg";
  Key key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_SET_VALUE, &key.handle);
  if (rc != ERROR_SUCCESS) {
    if (rc == ERROR_FILE_NOT_FOUND) {
      log(scope, LOG_ERROR, L"GRD registry key does not exist");
    } else if (rc == ERROR_ACCESS_DENIED) {
      log(scope, LOG_ERROR, L"GRD registry key, not allowed to open for setting value");
    } else {
      log(scope, LOG_ERROR, L"GRD registry key, failed to open");
    }
    return da_result::kGeneralFailure;
  }
  if (RegSetValueExW(key.handle, agentVariant ? L"UninstPwdHashDA" : L"UninstPwdHash", 0, REG_BINARY, hash,
                     hashLength) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, agentVariant ? L"Failed to set UninstPwdHashDA in registry" : L"Failed to set UninstPwdHash in registry");
    return da_result::kGeneralFailure;
  }
  if (RegSetValueExW(key.handle, agentVariant ? L"UninstPwdSaltDA" : L"UninstPwdSalt", 0, REG_BINARY, salt,
                     saltLength) != ERROR_SUCCESS) {
    log(scope, LOG_ERROR, agentVariant ? L"Failed to set UninstPwdSaltDA in registry" : L"Failed to set UninstPwdSalt in registry");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

int deleteUninstVerifDataDA() {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_SET_VALUE, &key.handle) != ERROR_SUCCESS) {
    return da_result::kGeneralFailure;
  }
  // Both deletions are attempted before either result is judged, so a failure on the hash does not
  // leave the salt untried.
  LONG a = RegDeleteValueW(key.handle, L"UninstPwdHashDA");
  LONG b = RegDeleteValueW(key.handle, L"UninstPwdSaltDA");
  // Values already absent count as deleted.
  bool ok = (a == ERROR_SUCCESS || a == ERROR_FILE_NOT_FOUND) && (b == ERROR_SUCCESS || b == ERROR_FILE_NOT_FOUND);
  return ok ? da_result::kSuccess : da_result::kGeneralFailure;
}

// Answers true for a stored DWORD of exactly 1. A missing key, a missing value or one of another
// type is logged and answered with false, so the caller cannot tell "no" from "unknown".
bool g_getRegIsReImage() {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ, &key.handle) != ERROR_SUCCESS) {
    log("g_getRegIsReImage", LOG_ERROR, L"Failed to open reg key: %s", kProductRegistryKey);
    return false;
  }
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExW(key.handle, L"PrevInstIsReimageMode", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    log("g_getRegIsReImage", LOG_ERROR, L"Failed to query reg value: %s", L"PrevInstIsReimageMode");
    return false;
  }
  bool reimage = value == 1;
  log("g_getRegIsReImage", LOG_DEBUG, L"Read reg value: %s. IsReimageMode: %s", L"PrevInstIsReimageMode",
      reimage ? L"true" : L"false");
  return reimage;
}

namespace {

// A string value of the product key read into 260 characters; false when unreadable.
bool readProductString(const wchar_t* name, std::wstring& text) {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ, &key.handle) != ERROR_SUCCESS) return false;
  // One character more than the query may fill, so the text is terminated even when the stored
  // value is not. A value over 260 characters makes the query fail and is reported as unreadable,
  // not cut. The caller's text is written on success alone.
  WCHAR buffer[261] = {};
  DWORD size = 260 * sizeof(WCHAR);
  DWORD type = 0;
  if (RegQueryValueExW(key.handle, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  buffer[260] = L'\0';
  text = buffer;
  return true;
}

}  // namespace

std::wstring g_getRegOldRegistartionSid() {
  std::wstring text;
  if (!readProductString(L"PrevInstRegSID", text)) {
    log("g_getRegOldRegistartionSid", LOG_ERROR, L"Failed to get old image sid from reg");
    // An unreadable value gives an empty text, the same as an empty stored one; the log tells them
    // apart.
    return std::wstring();
  }
  log("g_getRegOldRegistartionSid", LOG_DEBUG, L"Read reg value: %s. content: %s", L"PrevInstRegSID", text.c_str());
  return text;
}

std::wstring g_getRegOldRegistartionEpGuid() {
  std::wstring text;
  if (!readProductString(L"PrevInstRegEpGuid", text)) {
    log("g_getRegOldRegistartionEpGuid", LOG_ERROR, L"Failed to get old image EpGuid from reg");
    return std::wstring();
  }
  log("g_getRegOldRegistartionEpGuid", LOG_DEBUG, L"Read reg value: %s. content: %s", L"PrevInstRegEpGuid",
      text.c_str());
  return text;
}

std::wstring g_getRegOldRegistartionVds() {
  std::wstring text;
  if (!readProductString(L"PrevInstRegVds", text)) {
    log("g_getRegOldRegistartionVds", LOG_ERROR, L"Failed to get old VDS info from reg");
    // Unlike the SID and EpGuid readers above, this one returns the word FAIL when the value
    // cannot be read, so an empty result means that an empty value was stored.
    return L"FAIL";
  }
  log("g_getRegOldRegistartionVds", LOG_DEBUG, L"Read reg value: %s, content: %s", L"PrevInstRegVds", text.c_str());
  return text;
}

// Keeps "could not be read" (return false) apart from the mode itself. The output is false from
// the start, so a caller that ignores the result gets online mode, and a stored number other than
// 1 also counts as online.
bool g_getRegOfflineMode(bool& offline) {
  offline = false;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductRegistryKey, 0, KEY_READ, &key.handle) != ERROR_SUCCESS) return false;
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExW(key.handle, L"OfflineMode", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return false;
  }
  offline = value == 1;
  return true;
}

// ---- the QMDOC container --------------------------------------------------------------------

int g_qmdocEncrypt(const BYTE* data, DWORD length, const QMDocKeyRecord* key, BYTE** output, DWORD* outputLength) {
  // The stream functions count in int, so a length above 2^31 - 1 is refused. Null data is
  // accepted together with length 0.
  if ((data == nullptr && length != 0) || output == nullptr || outputLength == nullptr || length > 0x7FFFFFFFu) {
    return da_result::kGeneralFailure;
  }
  *output = nullptr;
  *outputLength = 0;
  unsigned char* buffer = nullptr;
  int bufferLength = 0;
  void* sinkContext = nullptr;
  QMDocStreamFn sinkFn = nullptr;
  // The sink is given the addresses of buffer and bufferLength and fills them in as the document
  // is written, so both must stay alive until the stream is closed.
  int rc = qmdoc_openMemorySink(&buffer, &bufferLength, 4096, &sinkContext, &sinkFn);
  if (rc != QMDOC_ERR_NOERROR) {
    log("g_qmdocEncrypt", LOG_ERROR, L"%S", qmdoc_errorName(rc));
    return da_result::kGeneralFailure;
  }
  // Stands in when the caller passes no key: the encoder still gets a valid record, with key
  // length 0, together with QMDOC_CIPHER_NONE.
  QMDocKeyRecord empty{};
  empty.size = QMDOC_KEY_RECORD_SIZE;
  empty.keyLength = 0;
  void* entryContext = nullptr;
  QMDocStreamFn entryFn = nullptr;
  // Chains the encoder in front of the memory sink. A key selects the ARCFOUR cipher, and data
  // above 4096 bytes is compressed: 4096 bytes go in as they are, 4097 are deflated. The SHA-1
  // checksum is requested in both cases.
  rc = qmdoc_encode(sinkContext, sinkFn, &entryContext, &entryFn, QMDOC_FLAG_BINARY, key != nullptr ? key : &empty, 4,
                    key != nullptr ? QMDOC_CIPHER_ARCFOUR : QMDOC_CIPHER_NONE,
                    length > 4096 ? QMDOC_COMPRESS_DEFLATE : QMDOC_COMPRESS_NONE, QMDOC_CHECKSUM_SHA1);
  SecureZeroMemory(&empty, sizeof(empty));
  if (rc != QMDOC_ERR_NOERROR) {
    log("g_qmdocEncrypt", LOG_ERROR, L"%S", qmdoc_errorName(rc));
    if (buffer != nullptr) QMDocUtils_FreeMem(buffer);
    return da_result::kGeneralFailure;
  }
  int written = length != 0 ? entryFn(entryContext, const_cast<unsigned char*>(data), static_cast<int>(length),
                                      QMDOC_MODE_DATA)
                            : 0;
  // The close call ends the document and is made even after a failed write. The outputs are set
  // after it, because the buffer and its length are final just then.
  int closed = entryFn(entryContext, nullptr, 0, QMDOC_MODE_CLOSE);
  if (written < 0 || static_cast<DWORD>(written) != length || closed != 0) {
    // Picks the most telling code: the error of the write, then that of the close, and a general
    // one when fewer bytes were taken than given without an error.
    int code = written < 0 ? written : (closed < 0 ? closed : QMDOC_ERR_ERROR);
    log("g_qmdocEncrypt", LOG_ERROR, L"%S", qmdoc_errorName(code));
    if (buffer != nullptr) QMDocUtils_FreeMem(buffer);
    return da_result::kGeneralFailure;
  }
  *output = buffer;
  *outputLength = static_cast<DWORD>(bufferLength);
  return da_result::kSuccess;
}

// Decodes a document held in memory and gives the caller a new buffer with its content. Both
// outputs are cleared before decoding starts, so after a decoding failure they are null and 0. A
// rejected document and a damaged one return the same code; the log has the library's name for the
// error.
int g_qmdocDecrypt(const BYTE* data, DWORD length, const BYTE* key, DWORD keyLength, const BYTE* publicKey,
                   DWORD publicKeyLength, BYTE** output, DWORD* outputLength) {
  if (data == nullptr || output == nullptr || outputLength == nullptr || length > 0x7FFFFFFFu) return da_result::kGeneralFailure;
  *output = nullptr;
  *outputLength = 0;
  static const unsigned char kEmptyKey[1] = {0};
  unsigned char* content = nullptr;
  int contentLength = 0;
  // Holding a key, the agent takes only an enciphered document; holding the
  // server's public key, only a signed one.
  QMDocDecodeOptions options{};
  // The demands come from what the caller holds, not from what the document says of itself. With a
  // key but no public key, for example, an unenciphered document is refused while an unsigned one
  // is still accepted.
  if (key != nullptr && keyLength > 0) options.demands |= QMDOC_DEMAND_CIPHER;
  if (publicKey != nullptr && publicKeyLength > 0) options.demands |= QMDOC_DEMAND_SIGNATURE;
  // Without a key, the decoder gets a pointer to a one-byte array with length 0 in place of a null
  // pointer.
  int rc = qmdoc_decodeBufferWith(data, static_cast<int>(length), key != nullptr ? key : kEmptyKey,
                                  key != nullptr ? static_cast<int>(keyLength) : 0, publicKey,
                                  static_cast<int>(publicKeyLength), &options, &content, &contentLength);
  if (rc != QMDOC_ERR_NOERROR) {
    log("g_qmdocDecrypt", LOG_ERROR, L"%S", qmdoc_errorName(rc));
    if (rc == QMDOC_ERR_TRUNCATEDDATA) log("g_qmdocDecrypt", LOG_ERROR, L"The buffer tried to be decrypted is invalid");
    return da_result::kGeneralFailure;
  }
  *output = content;
  *outputLength = static_cast<DWORD>(contentLength);
  return da_result::kSuccess;
}
