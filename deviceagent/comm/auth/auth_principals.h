// The Kerberos service principals per realm that the server list delivers
// ("authPrincipals" with one "authPrincipal" per principal).
#pragma once

#include <vector>

#include "common/psw_string.h"

class CXMLNode;

class CAuthPrincipal {
 public:
  CPSWString realm;
  CPSWString name;
};

class CAuthPrincipals {
 public:
  // Reads the children of an "authPrincipals" element, clearing the list
  // first; 0 or 70001.
  int init(CXMLNode* node);
  // Appends the "authPrincipals" element to the node; 0 or 70001.
  int getXML(CXMLNode* node) const;
  void clear() { m_principals.clear(); }
  bool isEmpty() const { return m_principals.empty(); }
  const std::vector<CAuthPrincipal>& getPrincipals() const { return m_principals; }
  void add(const CAuthPrincipal& principal) { m_principals.push_back(principal); }

 private:
  std::vector<CAuthPrincipal> m_principals;
};
