#include "comm/messages/heartbeat.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/messages/response_messages.h"
#include "common/blob.h"
#include "common/da_results.h"
#include "common/guid.h"
#include "common/stelvane_log.h"
#include "common/xml_node.h"
#include "common/xml_text.h"

namespace {

const char kScope[] = "CDAMessageHeartbeat::getSerialized";

int fail(const wchar_t* text) {
  log(kScope, LOG_ERROR, L"%s", text);
  return da_result::kGeneralFailure;
}

void putBigEndian(std::vector<BYTE>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// The 16 bytes of a GUID text in network order; false for a malformed text.
bool putGuid(std::vector<BYTE>& out, const char* text) {
  CGUID guid;
  GUID record;
  if (!isGuidText(text) || !guid.set(text) || !guid.toNetworkOrder(&record)) return false;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof(record));
  return true;
}

int writeRecord(std::vector<BYTE>& out, CXMLValue* file) {
  if (file->getName() == nullptr || std::strcmp(file->getName(), "file") != 0) {
    return fail(L"Unexpected XML tag found in enforced policies");
  }
  CXMLAttributeList* attributes = file->getAttributes();
  const char* type = attributes->getValue("type");
  if (type == nullptr) return fail(L"File (version) misses type");
  const char* pac = attributes->getValue("pac");
  if (pac == nullptr) return fail(L"File (version) misses pac");
  const char* id = attributes->getValue("id");
  if (id == nullptr) return fail(L"File (version) misses id");
  const char* modDate = attributes->getValue("modDate");
  if (modDate == nullptr) return fail(L"File (version) misses modDate");

  putBigEndian(out, static_cast<uint64_t>(std::strtoll(type, nullptr, 10)), 8);
  putBigEndian(out, static_cast<uint32_t>(std::strtoll(pac, nullptr, 10)), 4);
  if (!isGuidText(id)) return fail(L"Failed to create GUID");
  if (!putGuid(out, id)) return fail(L"Failed to convert GUID to byte array");
  putBigEndian(out, static_cast<uint64_t>(std::strtoll(modDate, nullptr, 10)), 8);

  CXMLNode* content = file->getChildNode();
  if (content == nullptr || content->getCount() == 0) {
    out.push_back(0);
    return 0;
  }
  CXMLValue* usersElement = content->getValueAt(0);
  CXMLNode* users = usersElement->getChildNode();
  if (usersElement->getName() == nullptr || std::strcmp(usersElement->getName(), "users") != 0) {
    return fail(L"Unexpected XML tag found, expected users");
  }
  int count = users != nullptr ? users->getCount() : 0;
  if (count > kHeartbeatMaxUsers) return fail(L"Too many users of one policy file for the heartbeat");
  out.push_back(static_cast<BYTE>(count));
  for (int i = 0; i < count; ++i) {
    CXMLValue* user = users->getValueAt(i);
    if (user->getName() == nullptr || std::strcmp(user->getName(), "user") != 0) {
      return fail(L"Unexpected XML tag found, expected user");
    }
    const char* userId = user->getAttributes()->getValue("id");
    if (userId == nullptr) return fail(L"User is missing value for id attr");
    if (!isGuidText(userId)) return fail(L"Failed to create GUID from user id");
    if (!putGuid(out, userId)) return fail(L"Failed to convert user GUID to byte array");
  }
  return 0;
}

}  // namespace

CDAMessageHeartbeat::CDAMessageHeartbeat(int count, const CPSWString* texts)
    : m_count(texts != nullptr ? count : 0), m_texts(texts) {}

int CDAMessageHeartbeat::getSerialized(CBlob& out) {
  std::string combined;
  for (int i = 0; i < m_count; ++i) {
    char* utf8 = encodeUtf8Text(m_texts[i].getStr() != nullptr ? m_texts[i].getStr() : L"");
    CXMLNode document;
    int parsed = utf8 != nullptr ? document.parseDocument(utf8, false) : da_result::kGeneralFailure;
    freeXmlText(utf8);
    if (parsed != 0) return fail(L"Couldn't parse enforced policies XML");
    CXMLValue* files = document.findValue("files");
    if (files == nullptr) return fail(L"Tag files is missing in enforced policies XML");
    combined += files->getContent();
  }
  log(kScope, LOG_DEBUG, L"All known policies to include in HB: %S", combined.c_str());

  CXMLNode records;
  if (!combined.empty() && records.parse(combined.c_str()) != 0) return fail(L"Couldn't parse enforced policies XML");
  int count = records.getCount();
  if (count > kHeartbeatMaxFiles) return fail(L"Too many policy files for the heartbeat");

  DWORD size = kHeartbeatHeaderSize;
  for (int i = 0; i < count; ++i) {
    CXMLNode* content = records.getValueAt(i)->getChildNode();
    CXMLNode* users = content != nullptr && content->getCount() > 0 ? content->getValueAt(0)->getChildNode() : nullptr;
    size += kHeartbeatRecordSize + kHeartbeatUserSize * static_cast<DWORD>(users != nullptr ? users->getCount() : 0);
  }
  std::vector<BYTE> bytes;
  bytes.reserve(size);
  bytes.push_back('H');
  bytes.push_back('B');
  bytes.push_back(2);
  putBigEndian(bytes, static_cast<uint16_t>(count), 2);
  for (int i = 0; i < count; ++i) {
    if (writeRecord(bytes, records.getValueAt(i)) != 0) return da_result::kGeneralFailure;
  }
  if (out.assign(bytes.data(), static_cast<DWORD>(bytes.size())) != 0) return da_result::kGeneralFailure;
  return 0;
}
