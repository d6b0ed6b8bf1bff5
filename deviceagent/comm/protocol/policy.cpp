#include "comm/protocol/policy.h"

#include "common/win_helpers.h"

CPolicy::CPolicy(const char* identifier, int type, const char* pac, const char* modDate, const CBlob& key,
                 const CBlob& publicKey, const BYTE* inlineData, DWORD inlineLength)
    : m_identifier(ToWide(identifier != nullptr ? identifier : "").c_str()),
      m_type(type),
      m_pac(pac != nullptr ? pac : ""),
      m_key(key),
      m_publicKey(publicKey),
      m_modDate(modDate != nullptr ? modDate : "") {
  if (inlineData != nullptr && inlineLength != 0) m_content.assign(inlineData, inlineLength);
}
