// What the protocol driver asks of every holder of policies: each feature
// module's host and the agent itself. Every operation answers 0 on success.
#pragma once

#include <string>

#include "platform/win32.h"

class IPolicyHandler {
 public:
  virtual ~IPolicyHandler() = default;
  // "<files>" with one "file" element (attribute "type") per supported type.
  virtual int getSupportedPolicies(std::wstring& text) = 0;
  // "<files>" with one "file" element (type, pac, id, modDate) per held version.
  virtual int getKnownPolicies(const std::wstring& user, std::wstring& text) = 0;
  // The complete set of versions to enforce, as a "files" document.
  virtual int policyEnforcements(const std::wstring& user, const std::wstring& versions) = 0;
  // One policy: its file element and its content.
  virtual int policyDelivery(const std::wstring& user, const std::wstring& file, const BYTE* content,
                             DWORD length) = 0;
  // True for a module host, false for the agent's own handler.
  virtual bool isOperational() = 0;
};

// A feature module's host as the synchronisation sees it.
class IModulePolicyHost : public IPolicyHandler {
 public:
  virtual std::wstring getName() = 0;
  // The module's provider element text; 0 or the host's failure code.
  virtual int getProviderElem(std::wstring& text) = 0;
};
