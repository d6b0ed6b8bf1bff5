// One message in the two forms the agent passes messages in: a VARIANT holding a
// one-dimensional byte SAFEARRAY (COM calls, the transport) and a NUL-terminated
// 8-bit text (XML). Converts on demand and keeps both once converted.
#pragma once

#include "platform/win32.h"

class CBlob;

class CSerializedMessage {
 public:
  enum Kind : int { KIND_NONE = 0, KIND_VARIANT = 1, KIND_TEXT = 2, KIND_BOTH = 3 };

  CSerializedMessage();
  explicit CSerializedMessage(const CBlob& blob);
  explicit CSerializedMessage(const VARIANT& variant);
  explicit CSerializedMessage(const char* text);
  virtual ~CSerializedMessage();

  CSerializedMessage(const CSerializedMessage&) = delete;
  CSerializedMessage& operator=(const CSerializedMessage&) = delete;

  void clear();
  // Makes this a text message (a variant held is released) and appends `text`.
  void appendString(const char* text);
  // Copies the other's forms and kind into this message; what this message held
  // before is released first.
  void copyFrom(const CSerializedMessage& other);
  void assign(const CBlob& blob);

  // The text (converted from the variant when only that is held); null for an
  // empty message. Valid until the message next changes.
  const char* getString();
  // The variant (converted from the text when only that is held); VT_EMPTY for
  // an empty message.
  VARIANT* getVariant();
  int getKind() const { return m_kind; }

  // Takes ownership of a block from new char[] as the text (kind 2).
  void adoptString(char* text);
  // Forgets both forms without releasing them, for a message whose forms have
  // been handed on.
  void detach();

 private:
  void setText(const char* bytes, size_t length);  // copies length bytes and adds a NUL
  void installText(char* block, size_t size);
  void releaseText();

  VARIANT m_variant;
  char* m_text;
  size_t m_textSize;  // bytes of the text block, all wiped on release
  int m_kind;
};

namespace hvda::debug {
// Called with each text block of a message just before it is freed (after its
// wipe); for tests.
using MessageReleaseHook = void (*)(const void* block, size_t bytes);
void setMessageReleaseHook(MessageReleaseHook hook);
}  // namespace hvda::debug
