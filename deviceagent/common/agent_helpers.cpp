/*
 * Wraps OpenSSL, the Windows API and the agent's platform layer in free functions that keep no
 * state between calls and hand results back through reference parameters or return values. The
 * encryption pair shares one CBC routine and adds or strips the padding around it. The identity
 * calls build on one join-status query, which decides whether a name gets the "$" of a domain
 * account; the SID search then tries the DNS name before the NetBIOS one. The signature check uses
 * the error-text lookup to log why a file was refused. Reported failures come back as a code,
 * false, null or an empty text, so test the result before using an output.
 */
#include "common/agent_helpers.h"

#include <openssl/evp.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "comm/http/http_call_curl.h"
#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "platform/maker/marlask.h"
#include "platform/wintrust.h"

// g_checkSignature compares this with the signer's organisation character for character, so case,
// spaces and the final dot all count.
const char* const kMakerOrganization = "Halvorn Ltd.";

namespace {

// Wipes and frees a byte buffer when it goes out of scope.
struct WipedBuffer {
  // Sized once by the constructor. Do not grow it afterwards: a reallocation would free the old
  // memory without wiping it, and the destructor sees just the last block.
  std::vector<BYTE> bytes;
  explicit WipedBuffer(size_t size) : bytes(size) {}
  ~WipedBuffer() {
    // SecureZeroMemory is used because a plain memset just before the memory is freed may be
    // optimised away. An empty vector may have a null data pointer, hence the test.
    if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
  }
};

// AES-256-CBC over whole blocks, without the library's own padding (the
// helpers pad themselves). False when the cipher cannot be set up.
bool aesCbc(bool encrypt, const BYTE* key, const BYTE* iv, const BYTE* in, DWORD length, BYTE* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0, tail = 0;
  // The steps stop at the first failure. Padding is switched off after the init call and before
  // any data, since OpenSSL pads by default. With it off, the final call adds no bytes and fails
  // if the total was not a multiple of 16. For length 0 the update is skipped, n stays 0 and the
  // final call gets the start of the output.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1) &&
            EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
  // Reached on success and on failure alike, so the context and the key schedule in it are
  // released on both paths.
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Returns the system directory, or an empty string on failure, which callers must test. They put
// it in front of a library's name so that the loader gets a full path and does not search other
// folders.
std::wstring systemFolder() {
  WCHAR buffer[260];
  UINT n = GetSystemDirectoryW(buffer, 260);
  // On success the call returns the length without the terminator; when the buffer is too small it
  // returns the size needed, so a result of 260 or more means nothing usable was written.
  if (n == 0 || n >= 260) return std::wstring();
  return std::wstring(buffer, n);
}

}  // namespace

// ---- cryptography ------------------------------------------------------------------

int g_aes256_enc(const BYTE* input, DWORD length, CBlob& output, const BYTE* key, const BYTE* iv, bool padding) {
  // No key or IV length is passed in: the cipher reads 32 bytes of key and 16 of IV, and the
  // caller must supply that many. A null input is accepted together with length 0.
  if ((input == nullptr && length != 0) || key == nullptr || iv == nullptr) return da_result::kGeneralFailure;
  if (!padding && length % 16 != 0) return da_result::kGeneralFailure;
  // Counted wide: near 2^32 the padded size would wrap to a small buffer, and
  // the cipher counts in int.
  const uint64_t paddedSize = padding ? uint64_t{length} + (16 - length % 16) : length;
  // For example, length 4294967295 pads to 4294967296, which would be 0 once cut to 32 bits.
  if (paddedSize > static_cast<uint64_t>(std::numeric_limits<int>::max())) return da_result::kGeneralFailure;
  const DWORD padded = static_cast<DWORD>(paddedSize);
  WipedBuffer plain(padded);
  if (length != 0) std::memcpy(plain.bytes.data(), input, length);
  // Fills the tail with bytes that each hold the number of bytes added. Length 20 becomes 32 with
  // twelve bytes of 12; length 16 becomes 32 with a whole block of 16s, so decryption finds a
  // count even when the text already filled its blocks. Without padding both sizes are equal and
  // the loop does nothing.
  for (DWORD i = length; i < padded; ++i) plain.bytes[i] = static_cast<BYTE>(padded - length);
  WipedBuffer cipher(padded);
  if (!aesCbc(true, key, iv, plain.bytes.data(), padded, cipher.bytes.data())) {
    log("g_aes256_enc", LOG_ERROR, L"AES_set_encrypt_key failed");
    return da_result::kGeneralFailure;
  }
  // The output is touched just here, after the cipher succeeded, so an earlier failure leaves the
  // caller's blob as it was.
  if (output.assign(cipher.bytes.data(), padded) != 0) {
    log("g_aes256_enc", LOG_ERROR, L"Memory alloc 2 failed");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

// Reverses g_aes256_enc, and must be called with the same padding choice: with padding false the
// padding bytes stay in the result as if they were text.
int g_aes256_dec(const BYTE* input, DWORD length, CBlob& output, const BYTE* key, const BYTE* iv, bool padding) {
  if ((input == nullptr && length != 0) || key == nullptr || iv == nullptr) return da_result::kGeneralFailure;
  // CBC works on whole blocks; a padded text is never empty.
  if (length % 16 != 0 || (padding && length == 0)) {
    if (padding) log("g_aes256_dec", LOG_ERROR, L"Invalid padding");
    return da_result::kGeneralFailure;
  }
  WipedBuffer plain(length);
  if (!aesCbc(false, key, iv, input, length, plain.bytes.data())) {
    log("g_aes256_dec", LOG_ERROR, L"AES_set_decrypt_key failed");
    return da_result::kGeneralFailure;
  }
  DWORD keep = length;
  if (padding) {
    // The count in the last byte must be 1 to 16 and no more than the text;
    // anything else is a wrong key or a damaged text.
    BYTE count = plain.bytes[length - 1];
    // For a 32-byte text whose last byte is 12 the check passes and 20 bytes are kept. A block of
    // sixteen 16s leaves 0, the encrypted form of an empty text.
    if (count == 0 || count > 16 || count > length) {
      log("g_aes256_dec", LOG_ERROR, L"Invalid padding");
      return da_result::kGeneralFailure;
    }
    keep = length - count;
  }
  if (output.assign(plain.bytes.data(), keep) != 0) {
    log("g_aes256_dec", LOG_ERROR, L"Memory alloc failed");
    return da_result::kGeneralFailure;
  }
  return da_result::kSuccess;
}

int g_sha256(const BYTE* data, DWORD length, CBlob& output) {
  BYTE digest[32];
  if (hvSHA256(data, length, digest) != 0) return da_result::kGeneralFailure;
  output.assign(digest, 32);
  return da_result::kSuccess;
}

// ---- file signature ------------------------------------------------------------------

int g_checkSignature(const wchar_t* path) {
  // The answer is 1 just at the end, once the file opened, proved to be a disk file, passed the
  // trust check and named the expected organisation. Whatever goes wrong on the way gives 0, so
  // "could not check" and "not signed" look the same to the caller.
  if (path == nullptr || *path == L'\0') return 0;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    log("g_checkSignature", LOG_ERROR, L"Could not open file: %s. Error: %lu", path, GetLastError());
    return 0;
  }
  // Only a regular file has a signature to check; a named pipe or device
  // planted under the name is refused before anything reads it.
  const DWORD fileType = GetFileType(file);
  CloseHandle(file);
  if (fileType != FILE_TYPE_DISK) {
    log("g_checkSignature", LOG_ERROR, L"Could not open file: %s. Error: %lu", path,
        static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return 0;
  }

  // Both structures start zeroed and carry their own size, which the trust call uses to tell their
  // layout. WTD_UI_NONE keeps it from showing a dialog, which would block a process with no user
  // at the screen.
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = 0;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // Zero is the one value that means the signature was accepted; other values are error codes, and
  // their text is looked up for the log.
  LONG rc = WinVerifyTrust(nullptr, &action, &data);
  if (rc != 0) {
    log("g_checkSignature", LOG_DEBUG, L"Not ok, code: 0x%08x", static_cast<DWORD>(rc));
    CSerializedMessage text;
    g_getErrorMessage(static_cast<DWORD>(rc), text);
    const char* utf8 = text.getString();
    // g_getErrorMessage leaves the message untouched when it finds no text, so the string may be
    // null here and is replaced by an empty one.
    std::wstring wide = utf8 != nullptr ? hvda::platform::fromUtf8(utf8) : std::wstring();
    if (wide.size() > 255) wide.resize(255);
    log("g_checkSignature", LOG_DEBUG, L"%s", wide.c_str());
    return 0;
  }
  // The signer must be the maker: its organisation compared exactly, not as a
  // part of the subject, since callers run what this approves.
  std::string organization;
  // A valid signature is not enough, since other publishers have those too. If the organisation
  // cannot be read, the file is refused.
  if (FAILED(hvda::platform::signerOrganization(path, &organization))) return 0;
  if (organization != kMakerOrganization) {
    log("g_checkSignature", LOG_DEBUG, L"Subject not Halvorn");
    return 0;
  }
  return 1;
}

// ---- computer identity ----------------------------------------------------------------

bool g_getDNSHostName(std::wstring& name) {
  // size goes in as the buffer's capacity and comes back as the length without the terminator, so
  // it can be used directly for the assignment. On failure the caller's name is unchanged.
  WCHAR buffer[1024];
  DWORD size = 1024;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
    log("g_getDNSHostName", LOG_ERROR,
        L"Failed to get DNS host name using GetComputerNameEx. Returned error: %lu", GetLastError());
    return false;
  }
  name.assign(buffer, size);
  return true;
}

// The join status is read before the name, so a failed query returns with the name untouched. In a
// domain, host "ws12" becomes "ws12$", the form of a computer's account name; elsewhere it stays
// "ws12".
bool g_getDNSHostName(std::wstring& name, bool accountForm) {
  if (!accountForm) return g_getDNSHostName(name);
  std::wstring joinName;
  DWORD status = 0;
  if (!g_getJoinInfo(joinName, status)) return false;
  if (!g_getDNSHostName(name)) return false;
  if (status == NetSetupDomainName) name += L"$";
  return true;
}

bool g_getDNSDomainName(std::wstring& name) {
  WCHAR buffer[1024];
  DWORD size = 1024;
  if (!GetComputerNameExW(ComputerNameDnsDomain, buffer, &size)) {
    log("g_getDNSDomainName", LOG_ERROR,
        L"Failed to get DNS domain name, using GetComputerNameEx. Returned error: %lu", GetLastError());
    return false;
  }
  name.assign(buffer, size);
  return true;
}

// In a domain the result is the fully qualified DNS name; in a workgroup the workgroup's name is
// appended, so "ws12" in "OFFICE" gives "ws12.OFFICE". The name is written before the join status
// is checked, so ignore it when the call returns false.
bool g_getCompFQDNWithWorkgroup(std::wstring& name) {
  WCHAR buffer[1024];
  DWORD size = 1024;
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer, &size)) {
    log("g_getCompFQDNWithWorkgroup", LOG_ERROR,
        L"Failed to get FQDN host name using GetComputerNameEx. Returned error: %lu", GetLastError());
    return false;
  }
  name.assign(buffer, size);
  std::wstring joinName;
  DWORD status = 0;
  if (!g_getJoinInfo(joinName, status) || (status != NetSetupWorkgroupName && status != NetSetupDomainName)) {
    log("g_getCompFQDNWithWorkgroup", LOG_ERROR, L"Failed to get join status");
    return false;
  }
  if (status == NetSetupDomainName) return true;
  if (!g_getJoinInfo(joinName, status)) {
    log("g_getCompFQDNWithWorkgroup", LOG_ERROR, L"Failed to get workgroup name");
    return false;
  }
  name += L".";
  name += joinName;
  return true;
}

// The other identity calls depend on this query. It loads the network library at run time, asks
// for the local computer's join state and unloads the library again. On failure the status is
// NetSetupUnknownStatus and the name is unchanged; on success the name is that of the domain or
// workgroup.
bool g_getJoinInfo(std::wstring& name, DWORD& status) {
  status = NetSetupUnknownStatus;
  std::wstring folder = systemFolder();
  if (folder.empty()) {
    log("g_getJoinInfo", LOG_DEBUG, L"fail to get system directory");
    return false;
  }
  std::wstring path = hvda::platform::formatWide(L"%ls\\%ls", folder.c_str(), L"netapi32.dll");
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return false;
  typedef NET_API_STATUS (*JoinFn)(LPCWSTR, LPWSTR*, PNETSETUP_JOIN_STATUS);
  typedef NET_API_STATUS (*FreeFn)(LPVOID);
  auto join = reinterpret_cast<JoinFn>(GetProcAddress(module, "NetGetJoinInformation"));
  auto release = reinterpret_cast<FreeFn>(GetProcAddress(module, "NetApiBufferFree"));
  bool ok = false;
  // Both functions must be found before the query is made: the name comes in a buffer that just
  // the library's own release function may free.
  if (join != nullptr && release != nullptr) {
    LPWSTR buffer = nullptr;
    NETSETUP_JOIN_STATUS joinStatus = NetSetupUnknownStatus;
    if (join(nullptr, &buffer, &joinStatus) == NERR_Success) {
      name = buffer != nullptr ? buffer : L"";
      status = static_cast<DWORD>(joinStatus);
      ok = true;
    }
    if (buffer != nullptr) release(buffer);
  }
  // This comes after the copy and the release, because both function pointers are invalid once the
  // library is unloaded.
  FreeLibrary(module);
  return ok;
}

// The return value says whether the state is known, and joined carries the answer. For a state
// other than workgroup or domain it returns false and leaves joined alone, so do not read false as
// "not joined".
bool isDomainJoined(bool& joined) {
  std::wstring name;
  DWORD status = 0;
  if (!g_getJoinInfo(name, status)) return false;
  if (status == NetSetupWorkgroupName) {
    joined = false;
    return true;
  }
  if (status == NetSetupDomainName) {
    joined = true;
    return true;
  }
  return false;
}

// Returns true whenever the join state could be read, even outside a domain, and then leaves the
// name as it was. Pass in an empty string to tell the cases apart.
bool getJoinDomainName(std::wstring& name) {
  std::wstring joinName;
  DWORD status = 0;
  if (!g_getJoinInfo(joinName, status)) return false;
  if (status == NetSetupDomainName) name = joinName;
  return true;
}

// The mirror of getJoinDomainName: on a computer in a domain it returns true without writing the
// name.
bool getWorkgroupName(std::wstring& name) {
  std::wstring joinName;
  DWORD status = 0;
  if (!g_getJoinInfo(joinName, status)) return false;
  if (status == NetSetupWorkgroupName) name = joinName;
  return true;
}

bool getNetBiosName(std::wstring& name) {
  // A NetBIOS computer name has at most 15 characters, plus the terminator.
  WCHAR buffer[16];
  DWORD size = 16;
  if (!GetComputerNameW(buffer, &size)) return false;
  name.assign(buffer, size);
  return true;
}

bool g_getNetBiosCompAccountName(std::wstring& name) {
  std::wstring joinName;
  DWORD status = 0;
  if (!g_getJoinInfo(joinName, status)) return false;
  if (!getNetBiosName(name)) return false;
  if (status == NetSetupDomainName) name += L"$";
  log("g_getNetBiosCompAccountName", LOG_DEBUG, L"Going to try NetBios account name: %s, to find SID", name.c_str());
  return true;
}

// Looks the account up and turns its SID into text. The first pass has empty buffers and learns
// the sizes, the second normally succeeds, and the third covers sizes that changed in between. An
// error other than a short buffer ends the loop at once, as repeating would not help.
bool g_getCompSIDBySpecificName(const std::wstring& account, std::wstring& sid) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  std::vector<BYTE> sidBuffer;
  std::vector<WCHAR> domain;
  BOOL ok = FALSE;
  // Retry at the sizes the lookup asks for.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    ok = LookupAccountNameW(nullptr, account.c_str(), sidBuffer.empty() ? nullptr : sidBuffer.data(), &sidSize,
                            domain.empty() ? nullptr : domain.data(), &domainSize, &use);
    if (!ok && GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    if (!ok) {
      sidBuffer.assign(sidSize, 0);
      // The extra character keeps the vector from being empty, so the next pass hands over a real
      // pointer even if the reported size is 0.
      domain.assign(domainSize + 1, 0);
    }
  }
  LPWSTR text = nullptr;
  if (!ok || !ConvertSidToStringSidW(sidBuffer.data(), &text)) {
    log("g_getCompSIDBySpecificName", LOG_ERROR, L"LoadAccount using account: %s, failed. Error: %lu",
        account.c_str(), GetLastError());
    return false;
  }
  sid = text;
  // The text was allocated by the conversion call and must go back through LocalFree, after the
  // copy above.
  LocalFree(text);
  return true;
}

// The DNS form is tried first, the NetBIOS form second, since a long host name can differ from its
// 15-character NetBIOS name. The SID is written on success alone.
bool g_getCompSID(std::wstring& sid) {
  std::wstring name;
  if (g_getDNSHostName(name, true) && g_getCompSIDBySpecificName(name, sid)) {
    log("g_getCompSID", LOG_DEBUG, L"SID found using DNS Host name: %s, SID: %s", name.c_str(), sid.c_str());
    return true;
  }
  if (g_getNetBiosCompAccountName(name) && g_getCompSIDBySpecificName(name, sid)) {
    log("g_getCompSID", LOG_DEBUG, L"SID found using NetBios name: %s, SID: %s", name.c_str(), sid.c_str());
    return true;
  }
  log("g_getCompSID", LOG_WARNING, L"No Sid retrived");
  return false;
}

// ---- error texts -------------------------------------------------------------------

void g_getErrorMessage(DWORD code, CSerializedMessage& message) {
  // Some code ranges have their texts in a library of their own instead of the system table; code
  // 12007, for instance, is looked up in wininet.dll. A null source means the system table alone.
  const wchar_t* source = nullptr;
  if (code >= 2100 && code <= 2999) {
    source = L"netmsg.dll";
  } else if (code >= 12000 && code <= 12189) {
    source = L"wininet.dll";
  } else if (code >= 0x800C0002u && code <= 0x800C0508u) {
    source = L"urlmon.dll";
  }
  HMODULE module = nullptr;
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  if (source != nullptr) {
    std::wstring folder = systemFolder();
    if (folder.empty()) {
      log("g_getErrorMessage", LOG_DEBUG, L"fail to get system directory");
    } else {
      std::wstring path = folder + L"\\" + source;
      // Loaded as data, so the library's code does not run. If loading fails the lookup goes on
      // with the system table alone.
      module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
      if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  LPWSTR text = nullptr;
  // FormatMessageW allocates the buffer itself, so it takes the address of the pointer, hence the
  // cast. If one fixed language has no text, the second call asks for the default one.
  DWORD n = FormatMessageW(flags, module, code, 1033, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, module, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
                       0, nullptr);
  }
  if (module != nullptr) FreeLibrary(module);
  // With no text found the message keeps its earlier content; callers should pass an empty one.
  if (n == 0 || text == nullptr) return;
  std::wstring wide(text, n);
  LocalFree(text);
  // Cut the text's own line end.
  if (wide.size() >= 2) wide.resize(wide.size() - 2);
  message.clear();
  message.appendString(hvda::platform::toUtf8(wide).c_str());
}

// Unlike g_getErrorMessage, this searches the system table alone and leaves the text's line end in
// place.
wchar_t* getSystemMessage(DWORD code) {
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
                           0, nullptr);
  if (n == 0) return nullptr;
  return text;
}

// ---- transfer and encoding ------------------------------------------------------------

bool g_downloadFile(HttpRequest& request) {
  log("g_downloadFile", LOG_DEBUG, L"Going to download to: %s", request.respFile.c_str());
  CHTTPCall_curl call;
  if (call.sendReq(request) != 0) {
    log("g_downloadFile", LOG_ERROR, L"Failed to download file from host: %s, file: %s", request.host.c_str(),
        request.path.c_str());
    return false;
  }
  return true;
}

std::string g_encodeBase64(const std::string& marshalledAction) {
  CBlob blob;
  if (blob.assign(reinterpret_cast<const BYTE*>(marshalledAction.data()),
                  static_cast<DWORD>(marshalledAction.size())) != 0) {
    log("g_encodeBase64", LOG_ERROR, L"Failed to allocate base64 string of marshaled action");
    return std::string();
  }
  // The additional zeroed character ends the text for the string that is built from a bare pointer
  // below.
  std::vector<char> buffer(blob.getBase64Size() + 1, '\0');
  if (blob.toBase64(buffer.data()) != 0) {
    log("g_encodeBase64", LOG_ERROR, L"Failed to get base64 string");
    return std::string();
  }
  return std::string(buffer.data());
}

// The result is built with an explicit length, so zero bytes in the decoded data survive. Invalid
// input gives an empty string, the same as empty input, and nothing is logged here.
std::string g_decodeBase64(const std::string& text) {
  CBlob blob;
  if (blob.fromBase64(text.c_str()) != 0) return std::string();
  return std::string(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
}

// Characters outside the set are dropped, not replaced, so the result can be shorter: "a#b"
// becomes "ab".
std::wstring filterSafeCharacters(const std::wstring& text) {
  static const std::wstring kAllowed = L"!_ \"'=()*+,-./\\:;`<>{}[]";
  std::wstring out;
  for (wchar_t c : text) {
    if ((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'z') || kAllowed.find(c) != std::wstring::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// ---- files, folders, time and chance ---------------------------------------------------

HRESULT removeFolder(const wchar_t* folder) {
  if (folder == nullptr) return E_FAIL;
  // The layer walks the tree by folder descriptors: a folder that someone swaps
  // for a link between the listing and its removal is never followed.
  return hvda::platform::removeFolderTree(folder, 260) ? S_OK : E_FAIL;
}

bool getTempFileName(std::string& path) {
  char folder[260];
  DWORD n = GetTempPathA(260, folder);
  // GetTempFileNameA needs 14 characters for the name it adds, so within 260 the folder may take
  // up 246. The file exists when this returns true, and the caller has to remove it.
  if (n == 0 || n > 246) return false;
  char name[260];
  // A unique number of 0 lets the system pick one and create the file.
  if (GetTempFileNameA(folder, "ep_", 0, name) == 0) return false;
  path = name;
  return true;
}

bool setTimerSeconds(HANDLE timer, DWORD dueSeconds, DWORD periodSeconds) {
  if (timer == nullptr) return false;
  LARGE_INTEGER due;
  // A negative due time is relative to now, in units of 100 nanoseconds: 5 seconds become
  // -50000000.
  due.QuadPart = -static_cast<LONGLONG>(dueSeconds) * 10000000LL;
  // A period whose milliseconds do not fit would wrap to a short one.
  const LONGLONG periodMs = static_cast<LONGLONG>(periodSeconds) * 1000;
  // The longest period accepted is 2147483 seconds (2147483000 ms); one second more passes the
  // limit of a LONG and is refused. A period of 0 makes the timer fire once.
  if (periodMs > std::numeric_limits<LONG>::max()) return false;
  return SetWaitableTimer(timer, &due, static_cast<LONG>(periodMs), nullptr, nullptr, FALSE) != FALSE;
}

unsigned getRandomBelow(unsigned n) {
  // There is no number below 0: answer 0 rather than divide by zero.
  if (n == 0) return 0;
  unsigned int value = 0;
  rand_s(&value);
  return value % n;
}

void getRandom32(DWORD& value) {
  unsigned int v = 0;
  rand_s(&v);
  // The highest value is folded onto 0, so a caller never receives 0xFFFFFFFF.
  value = v == 0xFFFFFFFFu ? 0 : v;
}

// Builds an alphabet from the chosen groups and draws count characters from it. The text is
// replaced, and stays empty when no group is chosen; that early return also avoids a remainder by
// zero below.
void generateRandomString(unsigned count, bool letters, bool digits, bool symbols, std::wstring& text) {
  std::wstring alphabet;
  if (letters) {
    for (wchar_t c = L'A'; c <= L'Z'; ++c) {
      alphabet.push_back(c);
      // Lower case lies 32 above upper case: 65 (A) gives 97 (a).
      alphabet.push_back(static_cast<wchar_t>(c + 32));
    }
  }
  if (digits) {
    for (wchar_t c = L'0'; c <= L'9'; ++c) alphabet.push_back(c);
  }
  if (symbols) {
    // These four ranges are the printable ASCII characters that are neither letters, digits nor
    // the space, 32 in total.
    for (int c = 33; c <= 47; ++c) alphabet.push_back(static_cast<wchar_t>(c));
    for (int c = 58; c <= 64; ++c) alphabet.push_back(static_cast<wchar_t>(c));
    for (int c = 91; c <= 96; ++c) alphabet.push_back(static_cast<wchar_t>(c));
    for (int c = 123; c <= 126; ++c) alphabet.push_back(static_cast<wchar_t>(c));
  }
  text.clear();
  if (alphabet.empty()) return;
  for (unsigned i = 0; i < count; ++i) {
    unsigned int value = 0;
    rand_s(&value);
    text.push_back(alphabet[value % alphabet.size()]);
  }
}

// Logs a failed condition and returns, so the caller carries on; it cannot be used to guard the
// code after it.
void g_assert(bool flag) {
  if (!flag) log("g_assert", LOG_ERROR, L"Assertion failed, a runtime error will be generated.");
}
