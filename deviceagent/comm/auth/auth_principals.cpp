#include "comm/auth/auth_principals.h"

#include <cstring>

#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "common/da_results.h"

int CAuthPrincipals::init(CXMLNode* node) {
  static const char* kScope = "CAuthPrincipals::init";
  m_principals.clear();
  if (node == nullptr) {
    return da_result::kSuccess;
  }
  for (int i = 0; i < node->getCount(); ++i) {
    CXMLValue* value = node->getValueAt(i);
    if (value == nullptr || value->getName() == nullptr || std::strcmp(value->getName(), "authPrincipal") != 0) {
      log(kScope, LOG_ERROR, L"Unexpected element");
      m_principals.clear();
      return da_result::kGeneralFailure;
    }
    CXMLAttributeList* attributes = value->getAttributes();
    const wchar_t* realm = attributes->getValueW("realm");
    if (realm == nullptr) {
      log(kScope, LOG_ERROR, L"Attr realm missing");
    }
    CAuthPrincipal principal;
    principal.realm = realm != nullptr ? realm : L"";
    const wchar_t* name = attributes->getValueW("name");
    if (name == nullptr) {
      log(kScope, LOG_ERROR, L"Attr name missing");
    }
    if (realm == nullptr || name == nullptr) {
      log(kScope, LOG_ERROR, L"Failure parsing AuthPrincipal element");
      m_principals.clear();
      return da_result::kGeneralFailure;
    }
    principal.name = name;
    m_principals.push_back(principal);
  }
  return da_result::kSuccess;
}

int CAuthPrincipals::getXML(CXMLNode* node) const {
  static const char* kScope = "CAuthPrincipals::getXML";
  CXMLNode* list = node != nullptr ? node->addChildNode("authPrincipals") : nullptr;
  if (list == nullptr) {
    log(kScope, LOG_ERROR, L"addNode failed");
    return da_result::kGeneralFailure;
  }
  for (const CAuthPrincipal& principal : m_principals) {
    // An element without content: its attributes carry the principal.
    CXMLValue* element = list->addElement("authPrincipal", "");
    if (element == nullptr) {
      log(kScope, LOG_ERROR, L"princ.getXML failed");
      return da_result::kGeneralFailure;
    }
    if (element->getAttributes()->addAttribute("realm", principal.realm.getStr()) != 0 ||
        element->getAttributes()->addAttribute("name", principal.name.getStr()) != 0) {
      log(kScope, LOG_ERROR, L"addValue failed");
      return da_result::kGeneralFailure;
    }
  }
  return da_result::kSuccess;
}
