// The Kerberos client of client authentication, over MIT Kerberos (GSS-API).
//
// It acts as the calling thread's identity, as a Windows Kerberos package does:
// a thread that impersonates a logged-on user uses that user's credentials (the
// user's credential cache), any other thread the computer account (its keys in
// the host keytab). Tickets it obtains are kept in private in-memory caches, so
// the user's own cache is only read, never written. A negotiation is one
// security context per thread and identity: a step with an empty input starts a
// new one, a step with the server's token continues the thread's last one.
#pragma once

#include <string>

#include "common/blob.h"

class CCyclicTraceLog;

class CKerberosClient {
 public:
  enum class StepResult { Token, Complete, Failed };

  // `trace` (may be null) receives the topics "KERBEROS_CLIENT" and "KERBEROS_MESSAGE".
  explicit CKerberosClient(CCyclicTraceLog* trace);
  ~CKerberosClient();
  CKerberosClient(const CKerberosClient&) = delete;
  CKerberosClient& operator=(const CKerberosClient&) = delete;

  // Drops the tickets that the thread's identity holds for `principal`, so the
  // next negotiation asks the KDC for a fresh one. False when the identity's
  // tickets cannot be read or rewritten.
  bool purgeTickets(const std::wstring& principal);
  // The service principal of the next steps ("service/host@REALM"; without a
  // realm, `realm` is added). False when it is no principal name.
  bool init(const std::wstring& principal, const std::wstring& realm);
  // One negotiation step: `input` empty starts a negotiation, else continues
  // the thread's last one. Token: `output` holds the token to send; Complete:
  // the negotiation had already completed; Failed: the library refused.
  StepResult step(const CBlob& input, CBlob& output);

 private:
  void trace(const char* topic, const std::string& text);
  // Rewrites the identity's private cache from its source, without the tickets
  // of the service `without` (none when empty).
  bool copyTickets(const std::string& without);

  CCyclicTraceLog* m_trace;
  std::string m_principal;
};
