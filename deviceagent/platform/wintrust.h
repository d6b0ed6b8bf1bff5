// The trust check of a file's signature. On this platform a file's signature is
// a detached CMS (PKCS#7) signature beside it, "<file>.p7s" (DER or PEM),
// verified with OpenSSL against the trust anchors in the machine root's
// trust/ folder (every *.pem there).
#pragma once

#include <string>

#include "platform/base.h"

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0
#define WTD_REVOKE_WHOLECHAIN 1
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0
#define WTD_STATEACTION_VERIFY 1
#define WTD_STATEACTION_CLOSE 2

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
} WINTRUST_DATA;

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0x00aac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }

// 0 when the file's signature verifies, chains to a trust anchor and its signer
// holds the code-signing extended key usage; otherwise TRUST_E_NOSIGNATURE (no
// signature), TRUST_E_SUBJECT_FORM_UNKNOWN (not a regular file: it is opened
// without waiting and never read), TRUST_E_BAD_DIGEST (the file changed),
// CERT_E_WRONG_USAGE (a signer not for code), CERT_E_EXPIRED,
// CERT_E_UNTRUSTEDROOT or TRUST_E_SUBJECT_NOT_TRUSTED.
extern "C" LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

namespace hvda::platform {

// The organisation (O) of the certificate that signed `path`, in place of the
// installer's file-signature query; E_FAIL when the file has no readable signature.
// Right after WinVerifyTrust accepted `path` on this thread, the answer is the
// signer of the signature it verified, even if "<path>.p7s" changed since.
HRESULT signerOrganization(const wchar_t* path, std::string* organization);

// The folder of the trust anchors.
std::string trustFolder();

// While one lives, WinVerifyTrust on this thread reads the content it checks
// from the open file `fd` instead of opening the path it is given (the
// signature is still the one beside the path): for a file that must be the one
// already opened, such as a running process's executable, not whatever the
// name points to by the time of the check.
class TrustSubjectDescriptor {
 public:
  explicit TrustSubjectDescriptor(int fd);
  ~TrustSubjectDescriptor();
  TrustSubjectDescriptor(const TrustSubjectDescriptor&) = delete;
  TrustSubjectDescriptor& operator=(const TrustSubjectDescriptor&) = delete;

 private:
  int previous_;
};

}  // namespace hvda::platform
