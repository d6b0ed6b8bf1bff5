// A diagnostic switch: with "FlushClientPayload" set to 1 under the product
// key, the payload and the answer of selected client-payload exchanges are
// written to text files named after their type.
#pragma once

#include <string>

#include "common/blob.h"

class CDAMessageResponse;

class CFlushPayload {
 public:
  // Reads the switch once for the process (the protocol's construction).
  static void initClietPayloadFlush();
  static bool isEnabled();

  // Neither is owned; both must outlive the record.
  CFlushPayload(const wchar_t* type, const CBlob* payload, CDAMessageResponse* holder);
  ~CFlushPayload();
  CFlushPayload(const CFlushPayload&) = delete;
  CFlushPayload& operator=(const CFlushPayload&) = delete;

  // True when this type is flushed now; fills both file paths.
  bool allowClientPayloadFlush(const wchar_t* type);

 private:
  const CBlob* m_payload = nullptr;
  CDAMessageResponse* m_holder = nullptr;
  std::string m_RequestFilePath;
  std::string m_ResponseFilePath;
};
