// The agent's side of a management server's connection point: sends one
// serialised message the way the current server wants its type sent (scheme,
// port, path, QMDOC mode), with the server-issued ESE and client key, and
// parses the answer into the caller's response holder. Offline, the messages go
// to the offline connection point instead.
#pragma once

#include <string>

#include "comm/http/http_call_curl.h"
#include "comm/qmdoc/qmdoc.h"
#include "comm/protocol/protocol_config.h"
#include "common/blob.h"

class CDAMessageResponse;
class COHV;
class CSndBinMessage;
class CSndMessage;

// A server's certificate as fetched for the user's approval.
struct CServerCertificate {
  std::string pem;
  std::string fingerprint;
  std::string dn;
};

// QMDOC modes of a message type.
enum : int { QMDOC_MODE_NONE = 0, QMDOC_MODE_WITHOUT_ENCRYPT = 1, QMDOC_MODE_WITH_ENCRYPT = 2 };

// Request types the peer hands to the transport.
int g_peerRequestType(const wchar_t* messageType);
// The logged name of a QMDOC mode ("???" for another value).
const wchar_t* g_qmdocModeName(int mode);

class CHVPeer {
 public:
  explicit CHVPeer(IProtocolConfig& config);
  virtual ~CHVPeer();
  CHVPeer(const CHVPeer&) = delete;
  CHVPeer& operator=(const CHVPeer&) = delete;

  // 0, 70001, 70019 or the transport's code.
  int sendTxt(CSndMessage& message, CDAMessageResponse& response);
  // As sendTxt, or the serialiser's code.
  int sendBin(CSndBinMessage& message, CDAMessageResponse& response);
  int sendRaw(const BYTE* bytes, DWORD length, const wchar_t* messageType, CDAMessageResponse& response);
  // Sends the filled request; the answer (unwrapped) in a new buffer of
  // *outLength + 1 bytes ending in a zero byte, released with delete[].
  int sendReq(HttpRequest& request, int mode, const QMDocKeyRecord* key, const BYTE* ese, DWORD eseLength,
              BYTE** out, DWORD* outLength);
  int qmdocEncReq(const BYTE* plain, DWORD length, const QMDocKeyRecord* key, const BYTE* ese, DWORD eseLength,
                  CBlob& out);
  int qmdocDecResp(const BYTE* wrapped, DWORD length, const QMDocKeyRecord* key, CBlob& out);

  // 0, or 70001 (the record unchanged) for a key longer than 256 bytes; an
  // empty key leaves the record unset.
  int setDefaultKey(const CBlob& key);
  int setLogKey(const CBlob& key);
  void setDefaultEse(const CBlob& ese) { m_DefaultEse.copyFrom(ese); }
  void setLogEse(const CBlob& ese) { m_LogEse.copyFrom(ese); }
  bool hasDefaultKey() const { return m_DefaultKey.keyLength > 0; }

  const QMDocKeyRecord& getDefaultKey() const { return m_DefaultKey; }
  const QMDocKeyRecord& getLogKey() const { return m_LogKey; }
  const CBlob& getDefaultEse() const { return m_DefaultEse; }
  const CBlob& getLogEse() const { return m_LogEse; }

  // Fetches the certificate of the host's connection point (HTTPS, port 443,
  // "/hv/connectionPoint/", no client authentication); 0, 70001 or the
  // transport's code.
  int downloadServerCertificate(const wchar_t* host, CServerCertificate& record);

  // The offline connection point used in offline mode (not owned); without
  // one an offline send fails.
  void setOfflineConnectionPoint(COHV* ohv) { m_ohv = ohv; }

 private:
  IProtocolConfig& m_Config;
  QMDocKeyRecord m_DefaultKey;
  QMDocKeyRecord m_LogKey;
  CBlob m_DefaultEse;
  CBlob m_LogEse;
  COHV* m_ohv = nullptr;
};
