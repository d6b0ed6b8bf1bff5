// The offline connection point: in offline mode the agent's messages go to the
// offline relay library instead of a server, which stores or forwards them and
// returns the answers.
#pragma once

#include <string>

#include "platform/win32.h"

class CDAMessageResponse;

// The relay library's exports.
typedef HRESULT (*OHVSendRequestFn)(DWORD kind, const BYTE* request, DWORD length, BYTE** response,
                                    DWORD* responseLength);
typedef void (*OHVFreeResponseFn)(BYTE* response);
// Called with no buffer to learn the size in bytes, then with a buffer of that size.
typedef HRESULT (*OHVDownloadFileFn)(const wchar_t* reference, wchar_t* buffer, DWORD* size);
typedef HRESULT (*OHVDownloadPackageFn)(const wchar_t* package, const wchar_t* destination);

// Request kinds of the relay.
enum : DWORD { OHV_KIND_SYNC = 1, OHV_KIND_HEARTBEAT = 2, OHV_KIND_UPLOAD = 3, OHV_KIND_UNINSTALL_KEY = 4 };

// The kind of a message type (without regard to case); 0 for a type the relay
// does not carry.
DWORD g_ohvRequestKind(const wchar_t* messageType);

class COHV {
 public:
  COHV();
  virtual ~COHV();
  COHV(const COHV&) = delete;
  COHV& operator=(const COHV&) = delete;

  int loadOHV();
  int sendMessage(const wchar_t* messageType, const BYTE* request, DWORD length, CDAMessageResponse& response);
  int downloadPackage(const wchar_t* package, const wchar_t* destination);
  int getLocalFilePath(const wchar_t* reference, std::wstring& path);
  bool isLoaded() const { return m_module != nullptr; }
  const wchar_t* getDescription() const { return L"Offline Connection Point"; }

 private:
  HMODULE m_module;
};
