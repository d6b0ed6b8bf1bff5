// The record of one HTTP(S) request handed to CHTTPCall_curl::sendReq. The
// caller owns it and fills the in fields; the transport writes only the out
// fields and `proxy`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

class CBlob;

// Kinds of request; the transport treats a few of them differently.
#define HTTP_REQUEST_TYPE_ANY 0
#define HTTP_REQUEST_TYPE_PROXIMITY 1
#define HTTP_REQUEST_TYPE_DOWNLOAD 2
#define HTTP_REQUEST_TYPE_SERVER_CERTIFICATE 3
#define HTTP_REQUEST_TYPE_SERVER_LIST 4
#define HTTP_REQUEST_TYPE_BEACON 5
#define HTTP_REQUEST_TYPE_MODULE 6
#define HTTP_REQUEST_TYPE_REGISTER_ENDPOINT 7
#define HTTP_REQUEST_TYPE_UPDATE_REGISTER 8
#define HTTP_REQUEST_TYPE_NEW_QMDOC_KEY 9
#define HTTP_REQUEST_TYPE_CLIENT_PAYLOAD 10
#define HTTP_REQUEST_TYPE_SYNC_REQUEST 11
#define HTTP_REQUEST_TYPE_HB 12
#define HTTP_REQUEST_TYPE_LOG_UPLOAD 13
#define HTTP_REQUEST_TYPE_MODULE_PROPERTIES 14
#define HTTP_REQUEST_TYPE_PROXIMITY_NEW_CA 15

struct HttpRequest {
  std::wstring host;
  std::wstring path;        // begins with "/"
  std::wstring pathPrefix;  // read by the download manager, not the transport
  std::wstring userName;    // not supported: only warned about
  std::wstring password;    // not supported: only warned about
  int port = 0;
  bool clientAuth = false;
  std::wstring authType;  // "NONE", "USER", "DEVICE" or "BOTH"
  bool https = false;
  std::wstring verifCertPath;  // a CA file, "dummyCertPath" or "wellKnownCertPath"
  bool verifyHost = false;
  bool getCertOnly = false;
  std::wstring expectedServerName;
  const BYTE* body = nullptr;  // not owned
  DWORD bodySize = 0;          // 0: no body (GET)
  CBlob* respData = nullptr;   // not owned; may be null
  std::wstring respFile;
  bool useCache = false;
  bool resumeDownload = false;
  std::wstring proxy;  // out: the proxy of the current try; empty means direct
  bool useLastGoodProxy = false;
  int sendDuration = -1;  // out: milliseconds of the last completed transfer
  DWORD connectTimeoutMs = 20000;
  DWORD transferTimeoutMs = 0;  // HTTPS only; 0 means 120000
  int requestType = HTTP_REQUEST_TYPE_ANY;
  bool proximityCacertFail = false;                            // out
  const std::vector<std::wstring>* explicitHeaders = nullptr;  // whole header lines; not owned
  std::map<std::wstring, std::wstring>* respHeaders = nullptr;  // wanted names; values filled in
  int httpResponseCode = -1;  // out: -2 no status came, -3 it could not be read
  int curlPerformRetCode = -1;  // out
  int stelvaneRetCode = 0;      // out: the transport's failure detail code

  // Every try starts from these: no body kept, wanted headers empty, out values unset.
  void ResetRequestOutValues();
};
