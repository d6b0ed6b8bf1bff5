#include "comm/messages/request_messages.h"

#include <string.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/da_results.h"
#include "common/stelvane_log.h"
#include "common/system_info.h"
#include "common/xml_node.h"
#include "common/xml_text.h"
#include "common/xml_transform.h"

namespace {


std::atomic<hvda::debug::RequestSystemValuesSource> g_systemValuesSource{nullptr};

std::wstring wideOrEmpty(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }
std::string narrowOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

int fail(const char* scope, const wchar_t* text) {
  log(scope, LOG_ERROR, L"%s", text);
  return da_result::kGeneralFailure;
}

// Appends one attribute (the model escapes the value); 0, or 70001 with the text logged.
int addAttribute(CXMLValue* element, const char* name, const char* value, const char* scope, const wchar_t* text) {
  if (element->getAttributes()->addAttribute(name, value) != 0) return fail(scope, text);
  return 0;
}

int addAttribute(CXMLValue* element, const char* name, const wchar_t* value, const char* scope,
                 const wchar_t* text) {
  if (element->getAttributes()->addAttribute(name, value) != 0) return fail(scope, text);
  return 0;
}

int addAttribute(CXMLValue* element, const char* name, const std::wstring& value, const char* scope,
                 const wchar_t* text) {
  return addAttribute(element, name, value.c_str(), scope, text);
}

int addAttribute(CXMLValue* element, const char* name, int value, const char* scope, const wchar_t* text) {
  if (element->getAttributes()->addAttribute(name, value) != 0) return fail(scope, text);
  return 0;
}

// The request element `name` with its header (product "PushOperations" and
// `version`), as both push-operation requests begin; null once what failed
// is logged (`nameFailure` when the element itself could not be added).
CXMLNode* addPushOperationsRequest(CXMLNode* node, const char* name, const char* version, const char* scope,
                                   const wchar_t* nameFailure) {
  CXMLNode* request = node->addChildNode(name);
  if (request == nullptr) {
    fail(scope, nameFailure);
    return nullptr;
  }
  CXMLValue* header = nullptr;
  if (request->addChildNode("header", &header) == nullptr || header == nullptr) {
    fail(scope, L"Add header fail");
    return nullptr;
  }
  if (addAttribute(header, "product", "PushOperations", scope, L"addValue for product failed") != 0 ||
      addAttribute(header, "version", version, scope, L"addValue for version failed") != 0) {
    return nullptr;
  }
  return request;
}

// The text with every character that XML 1.0 does not allow (control
// characters but tab, line feed and carriage return; U+FFFE, U+FFFF; a lone
// surrogate) replaced by U+FFFD, so that a program's raw output cannot make the
// whole document unreadable.
std::wstring xmlCharactersOnly(const wchar_t* text) {
  std::wstring result = wideOrEmpty(text);
  for (size_t i = 0; i < result.size(); ++i) {
    const wchar_t c = result[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < result.size() && result[i + 1] >= 0xDC00 && result[i + 1] <= 0xDFFF) {
      ++i;  // a pair stands for one character
      continue;
    }
    if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0xFFFE || c == 0xFFFF || high || low) {
      result[i] = 0xFFFD;
    }
  }
  return result;
}

std::string toUtf8(const wchar_t* text) {
  char* utf8 = encodeUtf8Text(text != nullptr ? text : L"");
  std::string result = utf8 != nullptr ? utf8 : "";
  freeXmlText(utf8);
  return result;
}

// The value as it stands inside a double-quoted attribute of a fragment built as text.
std::string escaped(const wchar_t* text) {
  std::string utf8 = toUtf8(text);
  char* markup = escapeXmlText(utf8.c_str());
  std::string result = markup != nullptr ? markup : "";
  freeXmlText(markup);
  return result;
}

std::string escaped(const std::wstring& text) { return escaped(text.c_str()); }

std::string decimal(INT64 value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(value));
  return text;
}

std::string unsignedDecimal(unsigned long value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lu", value);
  return text;
}

// The attributes shared by the two registration bodies, in their order.
struct RegistrationValues {
  const std::wstring& fqdn;
  const std::wstring& sid;
  bool isJoined;
  const std::wstring& vdsLocation;
  const RequestSystemValues& system;
};

int addRegistrationAttributes(CXMLValue* element, const RegistrationValues& values, const char* scope) {
  if (addAttribute(element, "xlmns", g_protocolNamespace, scope, L"addValue for xmlns failed") != 0 ||
      addAttribute(element, "version", "2", scope, L"addValue for version failed") != 0 ||
      addAttribute(element, "FQDN", values.fqdn, scope, L"addValue for FQDN failed") != 0 ||
      addAttribute(element, "SID", values.sid, scope, L"addValue for SID failed") != 0 ||
      addAttribute(element, "isJoined", values.isJoined ? 1 : 0, scope, L"addValue for joinStatus failed") != 0 ||
      addAttribute(element, "osName", values.system.osName, scope, L"addValue for osName failed") != 0 ||
      addAttribute(element, "osVersion", values.system.osVersion, scope, L"addValue for osVersion failed") != 0 ||
      addAttribute(element, "vdsLocation", values.vdsLocation, scope, L"addValue for vdsLocation failed") != 0 ||
      addAttribute(element, "machineType", values.system.machineType, scope, L"addValue for MachineType failed") !=
          0 ||
      addAttribute(element, "osType", values.system.osType, scope, L"addValue for os type failed") != 0) {
    return da_result::kGeneralFailure;
  }
  return 0;
}

// The content of the named element of a transformed policy document (its
// children written as text), appended to `out`; 0 or 70001.
int appendTransformed(const CPSWString& document, const wchar_t* stylesheet, const char* rootName, std::string& out,
                      const char* scope, const wchar_t* nullText, const wchar_t* parseText,
                      const wchar_t* rootText) {
  BSTR result = XMLTransform::transform(document.getStr() != nullptr ? document.getStr() : L"", stylesheet);
  if (result == nullptr) return fail(scope, nullText);
  std::string utf8 = toUtf8(result);
  SysFreeString(result);
  CXMLNode parsed;
  if (parsed.parseDocument(utf8.c_str(), false) != 0) return fail(scope, parseText);
  CXMLValue* root = parsed.findValue(rootName);
  if (root == nullptr) return fail(scope, rootText);
  out += root->getContent();
  return 0;
}

}  // namespace

RequestSystemValues readRequestSystemValues() {
  if (hvda::debug::RequestSystemValuesSource source = g_systemValuesSource.load()) return source();
  SystemInfo& info = SystemInfo::GetInstance(0);
  RequestSystemValues values;
  values.osName = info.getOsName();
  values.osVersion = info.getOsVersionString();
  values.osType = info.getProductTypeName();
  values.machineType = info.getMachineTypeName();
  values.lang = info.getString();
  values.platform = info.getOsPlatform();
  return values;
}

void hvda::debug::setRequestSystemValuesSource(RequestSystemValuesSource source) { g_systemValuesSource = source; }

std::string makeCdataSection(const std::string& text) {
  std::string section = "<![CDATA[";
  size_t start = 0;
  for (size_t end; (end = text.find("]]>", start)) != std::string::npos; start = end + 2) {
    // "]]" closes this section, ">" opens the next one.
    section.append(text, start, end + 2 - start);
    section += "]]><![CDATA[";
  }
  section.append(text, start, std::string::npos);
  section += "]]>";
  return section;
}

// ---- registration ------------------------------------------------------------------

CDAMessageRegisterEndpoint::CDAMessageRegisterEndpoint(const wchar_t* sid, const wchar_t* fqdn,
                                                       const wchar_t* vdsLocation, bool isJoined)
    : m_sid(wideOrEmpty(sid)),
      m_fqdn(wideOrEmpty(fqdn)),
      m_vdsLocation(wideOrEmpty(vdsLocation)),
      m_isJoined(isJoined),
      m_system(readRequestSystemValues()) {
  setType(DA_MESSAGE_TYPE_REGISTER_ENDPOINT);
}

int CDAMessageRegisterEndpoint::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageRegisterEndpoint::getBodyXML";
  CXMLValue* element = node->addElement("RegisterRequest", "");
  if (element == nullptr) return fail(kScope, L"addValue RegisterRequest failed");
  return addRegistrationAttributes(element, {m_fqdn, m_sid, m_isJoined, m_vdsLocation, m_system}, kScope);
}

CDAMessageUpdateRegister::CDAMessageUpdateRegister(const wchar_t* sid, const wchar_t* fqdn,
                                                   const wchar_t* vdsLocation, bool isJoined,
                                                   const wchar_t* oldEpGuid, int reasonForUpdate)
    : m_sid(wideOrEmpty(sid)),
      m_fqdn(wideOrEmpty(fqdn)),
      m_vdsLocation(wideOrEmpty(vdsLocation)),
      m_isJoined(isJoined),
      m_oldEpGuid(wideOrEmpty(oldEpGuid)),
      m_reasonForUpdate(reasonForUpdate),
      m_system(readRequestSystemValues()) {
  setType(DA_MESSAGE_TYPE_UPDATE_REGISTER);
}

int CDAMessageUpdateRegister::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageUpdateRegister::getBodyXML";
  CXMLValue* element = node->addElement("UpdateRegister", "");
  if (element == nullptr) return fail(kScope, L"addValue UpdateRegister failed");
  if (addRegistrationAttributes(element, {m_fqdn, m_sid, m_isJoined, m_vdsLocation, m_system}, kScope) != 0 ||
      addAttribute(element, "oldEPGUID", m_oldEpGuid, kScope, L"addValue for Old EPGuid failed") != 0 ||
      addAttribute(element, "reasonForUpdate", m_reasonForUpdate, kScope, L"addValue for reasonForUpdate failed") !=
          0) {
    return da_result::kGeneralFailure;
  }
  return 0;
}

// ---- key exchange -----------------------------------------------------------------------

CDAMessageNewQMDocKey::CDAMessageNewQMDocKey(const CGUID& epGuid) : m_epGuid(epGuid) {
  setType(DA_MESSAGE_TYPE_NEW_QMDOC_KEY);
}

int CDAMessageNewQMDocKey::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageNewQMDocKey::getBodyXML";
  CXMLValue* element = node->addElement("NewKeyRequest", "");
  if (element == nullptr) return fail(kScope, L"addValue NewKeyRequest failed");
  const char* guid = m_epGuid.getString(false);
  if (addAttribute(element, "xlmns", g_protocolNamespace, kScope, L"addValue failed") != 0 ||
      addAttribute(element, "version", "2", kScope, L"addValue: version, failed") != 0 ||
      addAttribute(element, "EPGUID", guid != nullptr ? guid : "", kScope, L"addValue: EPGUID, failed") != 0) {
    return da_result::kGeneralFailure;
  }
  return 0;
}

// ---- client payload -------------------------------------------------------------------------

CDAMessageClientPayload::CDAMessageClientPayload(const wchar_t* senderId, const CBlob& payload,
                                                 const wchar_t* msgType)
    : m_senderId(wideOrEmpty(senderId)), m_payload(payload), m_msgType(wideOrEmpty(msgType)) {
  setType(DA_MESSAGE_TYPE_CLIENT_PAYLOAD);
}

int CDAMessageClientPayload::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageClientPayload::getBodyXML";
  CXMLValue* request = nullptr;
  CXMLNode* requestNode = node->addChildNode("EDE_CLIENT_PAYLOAD_REQ", &request);
  if (requestNode == nullptr) return fail(kScope, L"Add EDE_CLIENT_PAYLOAD_REQ failed");
  if (request == nullptr) return fail(kScope, L"Get EDE_CLIENT_PAYLOAD_REQ failed");
  if (addAttribute(request, "xlmns", g_protocolNamespace, kScope, L"Add XMLNS failed failed") != 0 ||
      addAttribute(request, "version", "2", kScope, L"Add version failed") != 0 ||
      addAttribute(request, "clientCounter", "0", kScope, L"Add clientCounter failed") != 0) {
    return da_result::kGeneralFailure;
  }
  CXMLNode* payloads = requestNode->addChildNode("payloads");
  if (payloads == nullptr) return fail(kScope, L"Add payloads failed");
  CXMLValue* payload = nullptr;
  CXMLNode* payloadNode = payloads->addChildNode("payload", &payload);
  if (payloadNode == nullptr) return fail(kScope, L"Add payload failed");
  if (payload == nullptr) return fail(kScope, L"Get payload value failed");
  if (addAttribute(payload, "senderId", m_senderId, kScope, L"Failed to add senderId attribute") != 0 ||
      addAttribute(payload, "msgType", m_msgType, kScope, L"Failed to add msgType attribute") != 0) {
    return da_result::kGeneralFailure;
  }
  DWORD size = m_payload.getBase64Size();
  char* base64 = m_payload.allocBase64Buffer();
  if (base64 == nullptr) return fail(kScope, L"Failed to allocate payload buffer");
  int result = 0;
  if (m_payload.toBase64(base64) != 0) {
    result = fail(kScope, L"Failed to base64 encode payload buffer");
  } else if (payloadNode->addElement("data", base64) == nullptr) {
    result = fail(kScope, L"Failed to add data element");
  }
  // The buffer comes from new[]: wiped, then released the same way.
  SecureZeroMemory(base64, size);
  delete[] base64;
  return result;
}

// ---- push operations ------------------------------------------------------------------------

CDAMessageGetActions::CDAMessageGetActions(const char* epGuid, const wchar_t* clientRelease, DWORD installMask,
                                           INT64 lastPushTimestamp)
    : m_epGuid(narrowOrEmpty(epGuid)),
      m_clientRelease(wideOrEmpty(clientRelease)),
      m_installMask(installMask),
      m_lastPushTimestamp(lastPushTimestamp) {
  setType(DA_MESSAGE_TYPE_GET_ACTIONS);
}

int CDAMessageGetActions::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageGetActions::getBodyXML";
  CXMLNode* request = addPushOperationsRequest(node, "getActionsRequest", "2", kScope, L"Add getActionsRequest fail");
  if (request == nullptr) return da_result::kGeneralFailure;
  if (request->addElement("EPGUID", m_epGuid.c_str()) == nullptr) return fail(kScope, L"addValue for EPGUID failed");
  if (request->addElement("clientRelease", m_clientRelease.c_str()) == nullptr) {
    return fail(kScope, L"addValue for clientRelease failed");
  }
  if (request->addElement("installMask", unsignedDecimal(m_installMask).c_str()) == nullptr) {
    return fail(kScope, L"addValue for installMask failed");
  }
  if (request->addElement("lastPushTimestamp", decimal(m_lastPushTimestamp).c_str()) == nullptr) {
    return fail(kScope, L"addValue for lastPushTimestamp failed");
  }
  return 0;
}

CDAMessageSetActionsStatus::CDAMessageSetActionsStatus(const char* epGuid, const wchar_t* actionId,
                                                       const wchar_t* status, const wchar_t* statusDescription,
                                                       const wchar_t* output, int progress)
    : m_epGuid(narrowOrEmpty(epGuid)),
      m_actionId(wideOrEmpty(actionId)),
      m_status(wideOrEmpty(status)),
      m_statusDescription(xmlCharactersOnly(statusDescription)),
      m_output(makeCdataSection(toUtf8(xmlCharactersOnly(output).c_str()))),
      m_progress(progress) {
  setType(DA_MESSAGE_TYPE_SET_ACTION_STATUS);
}

int CDAMessageSetActionsStatus::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageSetActionsStatus::getBodyXML";
  CXMLNode* request = addPushOperationsRequest(node, "SetActionStatus", "1", kScope, L"Add SetActionStatusEvent fail");
  if (request == nullptr) return da_result::kGeneralFailure;
  if (request->addElement("EPGUID", m_epGuid.c_str()) == nullptr) return fail(kScope, L"addValue for EPGUID failed");
  if (request->addElement("actionId", m_actionId.c_str()) == nullptr) {
    return fail(kScope, L"addValue for actionId failed");
  }
  if (request->addElement("status", m_status.c_str()) == nullptr) return fail(kScope, L"addValue for status failed");
  if (request->addElement("statusDescription", m_statusDescription.c_str()) == nullptr) {
    return fail(kScope, L"addValue for statusDescription failed");
  }
  if (request->addElement("progress", m_progress) == nullptr) return fail(kScope, L"addValue for progress failed");
  // The output travels as it stands inside its CDATA section.
  if (request->addXmlFragment("output", m_output.c_str()) == nullptr) {
    return fail(kScope, L"addValue for output failed");
  }
  return 0;
}

// ---- log schema ---------------------------------------------------------------------------------

CDAMessageGetSchemaVersion::CDAMessageGetSchemaVersion(DWORD version) : m_version(version) {
  setType(DA_MESSAGE_TYPE_CHECK_LOG_SCHEMA);
}

int CDAMessageGetSchemaVersion::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageGetSchemaVersion::getBodyXML";
  CXMLValue* element = node->addElement("logSchemaVersion", "");
  if (element == nullptr) return fail(kScope, L"addValue logSchemaVersion failed");
  return addAttribute(element, "value", unsignedDecimal(m_version).c_str(), kScope,
                      L"LogSchemaVersion: addValue schema version failed");
}

CDAMessageSetSchemaVersion::CDAMessageSetSchemaVersion(DWORD version, const CBlob& schema)
    : m_version(version), m_schema(schema) {
  setType(DA_MESSAGE_TYPE_UPLOAD_LOG_SCHEMA);
}

int CDAMessageSetSchemaVersion::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageSetSchemaVersion::getBodyXML";
  CXMLNode* request = node->addChildNode("uploadSchema");
  if (request == nullptr) return fail(kScope, L"Add uploadSchema fail");
  if (request->addElement("schemaVersion", unsignedDecimal(m_version).c_str()) == nullptr) {
    return fail(kScope, L"addValue for schemaVersion failed");
  }
  // The schema is text within the blob's size; it need not end in a NUL.
  const char* bytes = reinterpret_cast<const char*>(m_schema.getData());
  std::string schema = bytes != nullptr ? std::string(bytes, strnlen(bytes, m_schema.getSize())) : std::string();
  log(kScope, LOG_DEBUG, L"schema is %S", schema.c_str());
  if (request->addXmlFragment("xmlFile", makeCdataSection(schema).c_str()) == nullptr) {
    return fail(kScope, L"addValue for xmlFile failed");
  }
  return 0;
}

// ---- uninstall key ------------------------------------------------------------------------------

CDAMessageSetUninstallationKey::CDAMessageSetUninstallationKey(const char* keyGuid, const char* keyData, int)
    : m_keyGuid(narrowOrEmpty(keyGuid)), m_keyData(narrowOrEmpty(keyData)) {
  setType(DA_MESSAGE_TYPE_SET_UNINSTALL_KEY);
}

CDAMessageSetUninstallationKey::~CDAMessageSetUninstallationKey() { explicit_bzero(m_keyData.data(), m_keyData.size()); }

int CDAMessageSetUninstallationKey::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageSetUninstallationKey::getBodyXML";
  CXMLValue* element = nullptr;
  CXMLNode* request = node->addChildNode("SetUninstallKey", &element);
  if (request == nullptr || element == nullptr) return fail(kScope, L"addValue SetUninstallKey failed");
  if (addAttribute(element, "xlmns", g_protocolNamespace, kScope, L"addValue for xmlns failed") != 0 ||
      addAttribute(element, "version", "2", kScope, L"addValue for version failed") != 0) {
    return da_result::kGeneralFailure;
  }
  if (request->addElement("KeyGuid", m_keyGuid.c_str()) == nullptr) {
    return fail(kScope, L"addValue for Key Guid failed");
  }
  if (request->addElement("KeyData", m_keyData.c_str()) == nullptr) {
    return fail(kScope, L"addValue for Key Data failed");
  }
  return 0;
}

// ---- synchronisation -------------------------------------------------------------------------------

CDAMessageSynchronization::CDAMessageSynchronization(
    const CGUID& epGuid, INT64 patVersion, const SyncUserRecord& user, const CPSWString* macAddresses, int macCount,
    const wchar_t* gatewayId, const wchar_t* netbiosName, const wchar_t* netbiosDomain, bool isJoined,
    const wchar_t* dnsHostName, const wchar_t* dnsDomainName, int moduleCount, const CPSWString* providers,
    const CPSWString* supportedPolicies, const CPSWString* knownPolicies, int reason)
    : m_epGuid(epGuid),
      m_patVersion(patVersion),
      m_user(user),
      m_gatewayId(wideOrEmpty(gatewayId)),
      m_netbiosName(wideOrEmpty(netbiosName)),
      m_netbiosDomain(wideOrEmpty(netbiosDomain)),
      m_isJoined(isJoined),
      m_dnsHostName(wideOrEmpty(dnsHostName)),
      m_dnsDomainName(wideOrEmpty(dnsDomainName)),
      m_reason(reason),
      m_system(readRequestSystemValues()) {
  setType(DA_MESSAGE_TYPE_SYNC_REQUEST);
  if (macAddresses != nullptr && macCount > 0) m_macAddresses.assign(macAddresses, macAddresses + macCount);
  if (m_macAddresses.empty()) m_macAddresses.emplace_back(L"");
  if (moduleCount > 0 && providers != nullptr && supportedPolicies != nullptr && knownPolicies != nullptr) {
    m_providers.assign(providers, providers + moduleCount);
    m_supportedPolicies.assign(supportedPolicies, supportedPolicies + moduleCount);
    m_knownPolicies.assign(knownPolicies, knownPolicies + moduleCount);
  }
}

std::string CDAMessageSynchronization::buildIdentity() const {
  const RequestSystemValues& s = m_system;
  std::string text = "<os name=\"" + escaped(s.osName) + "\" version=\"" + escaped(s.osVersion) + "\" lang=\"" +
                     escaped(s.lang) + "\" platform=\"" + escaped(s.platform) + "\" osType=\"" + escaped(s.osType) +
                     "\"/>";
  text += m_isJoined ? "<network>" : "<network workgroup=\"" + escaped(m_netbiosDomain) + "\">";
  text += "<nbList><netbios name=\"" + escaped(m_netbiosName) + "\"";
  if (m_isJoined) text += " domain=\"" + escaped(m_netbiosDomain) + "\"";
  text += "/></nbList><ipList>";
  for (const CPSWString& mac : m_macAddresses) {
    text += "<ip mac=\"" + escaped(mac.getStr()) + "\" hostname=\"" + escaped(m_dnsHostName) + "\" domain=\"" +
            escaped(m_dnsDomainName) + "\"/>";
  }
  text += "</ipList></network>";
  text += "<hardware machineType=\"" + escaped(s.machineType) + "\"/>";
  const char* guid = m_epGuid.getString(false);
  text += "<device EPGUID=\"" + std::string(guid != nullptr ? guid : "") + "\"/>";
  if (m_user.hasUser) {
    text += "<user id=\"" + escaped(m_user.id.getStr()) + "\" flags=\"" + unsignedDecimal(m_user.flags) +
            "\" userName=\"" + escaped(m_user.userName.getStr()) + "\" password=\"" +
            escaped(m_user.password.getStr()) + "\" displayName=\"" + escaped(m_user.displayName.getStr()) +
            "\" session=\"" + escaped(m_user.session.getStr()) + "\" userPrincipal=\"" +
            escaped(m_user.userPrincipal.getStr()) + "\"/>";
  } else {
    text += "<user id=\"ntlocal\"/>";
  }
  text += "<gateway id=\"" + escaped(m_gatewayId) + "\"/>";
  return text;
}

int CDAMessageSynchronization::getBodyXML(CXMLNode* node) {
  static const char kScope[] = "CDAMessageSynchronization::getBodyXML";
  std::string providers;
  std::string supported;
  std::string enforced;
  for (size_t i = 0; i < m_providers.size(); ++i) {
    providers += toUtf8(m_providers[i].getStr());
    if (appendTransformed(m_knownPolicies[i], g_xsltEnforcedPoliciesConvert, "enforcedPolicies", enforced, kScope,
                          L"Transformed XML is NULL", L"Could not parse transformed XML",
                          L"Could not find root node in transformed XML") != 0 ||
        appendTransformed(m_supportedPolicies[i], g_xsltSupportedPoliciesConvert, "supportedPolicies", supported,
                          kScope, L"Transformed XML is NULL, supported policy types",
                          L"Could not parse transformed XML, supported policy types",
                          L"Could not find root node in transformed XML, supported policy types") != 0) {
      return da_result::kGeneralFailure;
    }
  }
  std::string identity = buildIdentity();

  CXMLValue* element = nullptr;
  CXMLNode* request = node->addChildNode("EDE_SYNC_REQ", &element);
  if (request == nullptr || element == nullptr) return fail(kScope, L"addNode failed");
  if (addAttribute(element, "xlmns", g_protocolNamespace, kScope, L"Add XMLNS failed failed") != 0 ||
      addAttribute(element, "version", "2", kScope, L"Failed to add attr version") != 0 ||
      addAttribute(element, "reason", m_reason, kScope, L"Failed to add reason for synch attr") != 0 ||
      addAttribute(element, "patVersion", decimal(m_patVersion).c_str(), kScope, L"Failed to add attr patVersion") !=
          0) {
    return da_result::kGeneralFailure;
  }
  // The four parts are markup built above; a part that cannot be added leaves
  // the request without it.
  request->addXmlFragment("identity", identity.c_str());
  request->addXmlFragment("providers", providers.c_str());
  request->addXmlFragment("supportedPolicies", supported.c_str());
  request->addXmlFragment("enforcedPolicies", enforced.c_str());
  return 0;
}
