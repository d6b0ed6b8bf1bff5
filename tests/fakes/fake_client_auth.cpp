// A scripted client-authentication header (answers from hvda::fakes::setAuthAnswers),
// for transport tests that need answers no Kerberos exchange gives. Linked as
// objects, so it stands in for the real getAuthHeader's unit.
#include "comm/auth/client_auth.h"
#include "fakes/fake_services.h"

int CclientAuth::getAuthHeader(const std::wstring&, const std::string& serverHeader, std::string& header, bool) {
  hvda::fakes::AuthAnswer answer = hvda::fakes::nextAuthAnswer(serverHeader);
  header = answer.header;
  return answer.result;
}
