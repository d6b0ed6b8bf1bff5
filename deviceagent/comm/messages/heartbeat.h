// The binary heartbeat "HB": the policy versions the feature modules report as
// enforced, as a record list in network byte order.
#pragma once

#include "comm/messages/message.h"
#include "common/psw_string.h"

// Header: "HB", format version, 16-bit record count.
constexpr DWORD kHeartbeatHeaderSize = 5;
// A record: type, pac, id, modDate, user count; then 16 bytes per user.
constexpr DWORD kHeartbeatRecordSize = 37;
constexpr DWORD kHeartbeatUserSize = 16;
// The most files and users per file the count fields hold (the server reads
// the file count as a signed 16-bit number).
constexpr int kHeartbeatMaxFiles = 32767;
constexpr int kHeartbeatMaxUsers = 255;

class CDAMessageHeartbeat : public CSndBinMessage {
 public:
  // The array belongs to the caller and must outlive the message.
  CDAMessageHeartbeat(int count, const CPSWString* texts);
  int getSerialized(CBlob& out) override;
  const wchar_t* getTypeString() override { return L"HB"; }

 private:
  int m_count;
  const CPSWString* m_texts;
};
