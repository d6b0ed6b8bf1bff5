// A server's answer as arbitrary text through the response holder: it must be
// refused or parsed into a typed answer, never crash or overrun; a failed typed
// parse leaves no object behind, and every field of a parsed one is readable.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "comm/messages/response_messages.h"
#include "common/serialized_message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logs go to a throw-away machine root, never the real one.
  char folder[] = "/tmp/hvda-fuzz-messages-XXXXXX";
  if (mkdtemp(folder) != nullptr) setenv("HVDA_ROOT", folder, 1);
  return 0;
}

namespace {

volatile size_t g_sink;

void touch(const CBlob& blob) {
  if (blob.getSize() != 0) g_sink += blob.getData()[0] + blob.getData()[blob.getSize() - 1];
}

void touch(const CPSWString& text) { g_sink += text.length() != 0 ? static_cast<size_t>(text.getStr()[0]) : 0; }

void readAll(CDAMessageResponse* response) {
  if (auto* r = dynamic_cast<CDAMessageRegisterEndpointResponse*>(response)) {
    const char* guid = r->getEPGUID().getString(true);
    if (guid == nullptr || !isGuidText(guid)) std::abort();  // a parsed identity is never null
  } else if (auto* r = dynamic_cast<CDAMessageUpdateRegisterResponse*>(response)) {
    const char* guid = r->getEPGUID().getString(false);
    if (guid == nullptr || !isGuidText(guid)) std::abort();
    g_sink += static_cast<size_t>(r->getPATversion());
  } else if (auto* r = dynamic_cast<CDAMessageNewQMDocKeyResponse*>(response)) {
    touch(r->getClientKey());
    touch(r->getEse());
    touch(r->getSigningPublicKey());
  } else if (auto* r = dynamic_cast<CDAMessageClientPayloadResponse*>(response)) {
    touch(r->getSenderId());
    touch(r->getReceiverId());
    touch(r->getMsgType());
    touch(r->getData());
  } else if (auto* r = dynamic_cast<CDAMessageHeartbeatResponse*>(response)) {
    touch(r->getEse());
    g_sink += static_cast<size_t>(r->getHeartbeatResponse() + r->getPatVersion() + r->getPushTimestamp());
  } else if (auto* r = dynamic_cast<CDAMessageSynchronizationResponse*>(response)) {
    touch(r->getDefaultEse());
    touch(r->getDefaultClientKey());
    touch(r->getLogEse());
    touch(r->getLogClientKey());
    if (r->getDefaultEse().getSize() == 0 || r->getLogClientKey().getSize() == 0 || r->getLbt() == 0) std::abort();
    for (const CPolicy& policy : r->getPolicies()) {
      touch(policy.getIdentifier());
      touch(policy.getContent());
      touch(policy.getKey());
      touch(policy.getPublicKey());
      g_sink += policy.getPac().size() + policy.getModDate().size();
    }
    g_sink += r->getLoadBalanceGroup().size();
  } else if (auto* r = dynamic_cast<CDAMessageErrorResponse*>(response)) {
    g_sink += static_cast<size_t>(r->getErrorId()) + r->getErrorString().size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));  // the received text is a C string
  CSerializedMessage message(text.c_str());
  CDAMessageResponse holder;
  int result = holder.putSerialized(message);
  CDAMessageResponse* response = holder.getResponseObject();
  if (result == 0) {
    if (response == nullptr || response->getType() != holder.getType() || response->getOwner() != &holder) std::abort();
    readAll(response);
  } else if (response != nullptr) {
    std::abort();  // no parser of ours keeps its object after a failure
  } else if (holder.getType() != 0 && holder.getType() != 1) {
    std::abort();
  }
  return 0;
}
