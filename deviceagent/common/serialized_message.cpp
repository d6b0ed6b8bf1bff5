#include "common/serialized_message.h"

#include <atomic>
#include <cstring>
#include <new>

#include "comm/http/stelvane_torvel_server_message.h"
#include "common/blob.h"

namespace {

std::atomic<hvda::debug::MessageReleaseHook> g_releaseHook{nullptr};

char* newText(size_t length) { return new (std::nothrow) char[length + 1]; }

// The whole block, not only the text before its first NUL: a text made from
// bytes may hold more after an embedded NUL.
void wipeText(char* text, size_t size) {
  if (text == nullptr) return;
  SecureZeroMemory(text, size);
  if (auto hook = g_releaseHook.load()) hook(text, size);
  delete[] text;
}

}  // namespace

namespace hvda::debug {
void setMessageReleaseHook(MessageReleaseHook hook) { g_releaseHook.store(hook); }
}  // namespace hvda::debug

CSerializedMessage::CSerializedMessage() : m_text(nullptr), m_textSize(0), m_kind(KIND_NONE) {
  VariantInit(&m_variant);
}

CSerializedMessage::CSerializedMessage(const CBlob& blob) : CSerializedMessage() { assign(blob); }

CSerializedMessage::CSerializedMessage(const VARIANT& variant) : CSerializedMessage() {
  if (SUCCEEDED(VariantCopy(&m_variant, &variant))) m_kind = KIND_VARIANT;
}

CSerializedMessage::CSerializedMessage(const char* text) : CSerializedMessage() {
  if (text != nullptr) setText(text, std::strlen(text));
}

CSerializedMessage::~CSerializedMessage() { clear(); }

void CSerializedMessage::setText(const char* bytes, size_t length) {
  char* block = newText(length);
  if (block == nullptr) return;
  if (length != 0) std::memcpy(block, bytes, length);
  block[length] = '\0';
  installText(block, length + 1);
  m_kind = KIND_TEXT;
}

void CSerializedMessage::installText(char* block, size_t size) {
  releaseText();
  m_text = block;
  m_textSize = size;
}

void CSerializedMessage::releaseText() {
  wipeText(m_text, m_textSize);
  m_text = nullptr;
  m_textSize = 0;
}

void CSerializedMessage::clear() {
  VariantClear(&m_variant);
  VariantInit(&m_variant);
  releaseText();
  m_kind = KIND_NONE;
}

void CSerializedMessage::appendString(const char* text) {
  if (m_kind != KIND_TEXT) {
    VariantClear(&m_variant);
    VariantInit(&m_variant);
    m_kind = KIND_TEXT;
  }
  if (text == nullptr) return;
  size_t added = std::strlen(text);
  if (m_text == nullptr) {
    setText(text, added);
    return;
  }
  size_t old = std::strlen(m_text);
  char* block = newText(old + added);
  if (block == nullptr) return;  // the old text stays as it was
  std::memcpy(block, m_text, old);
  std::memcpy(block + old, text, added);
  block[old + added] = '\0';
  installText(block, old + added + 1);
}

void CSerializedMessage::copyFrom(const CSerializedMessage& other) {
  if (this == &other) return;
  // Unlike a plain field copy, what this message held is released, so reusing
  // a message leaks nothing.
  clear();
  int kind = KIND_NONE;
  if ((other.m_kind & KIND_VARIANT) != 0 && SUCCEEDED(VariantCopy(&m_variant, &other.m_variant))) {
    kind |= KIND_VARIANT;
  }
  if ((other.m_kind & KIND_TEXT) != 0 && other.m_text != nullptr) {
    setText(other.m_text, std::strlen(other.m_text));
    if (m_text != nullptr) kind |= KIND_TEXT;
  } else if (other.m_kind == KIND_TEXT) {
    kind |= KIND_TEXT;  // a text message without text yet
  }
  m_kind = kind;
}

void CSerializedMessage::assign(const CBlob& blob) {
  clear();
  setText(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
}

const char* CSerializedMessage::getString() {
  if (m_kind == KIND_VARIANT) {
    SAFEARRAY* array = nullptr;
    BYTE* bytes = nullptr;
    DWORD count = 0;
    if (g_safeArrayToBlob(&m_variant, &array, &bytes, &count) != 0) return nullptr;
    char* block = newText(count);
    if (block != nullptr) {
      // The text ends at the array's first NUL; the rest of the block is NUL.
      std::memset(block, 0, static_cast<size_t>(count) + 1);
      size_t length = 0;
      while (length < count && bytes[length] != 0) ++length;
      std::memcpy(block, bytes, length);
      installText(block, static_cast<size_t>(count) + 1);
      m_kind = KIND_BOTH;
    }
    SafeArrayUnaccessData(array);
  }
  return (m_kind & KIND_TEXT) != 0 ? m_text : nullptr;
}

VARIANT* CSerializedMessage::getVariant() {
  if (m_kind == KIND_TEXT && m_text != nullptr) {
    if (g_bytesToVariant(reinterpret_cast<const BYTE*>(m_text), static_cast<DWORD>(std::strlen(m_text) + 1),
                         &m_variant) == 0) {
      m_kind = KIND_BOTH;
    }
  }
  return &m_variant;
}

void CSerializedMessage::adoptString(char* text) {
  VariantClear(&m_variant);
  VariantInit(&m_variant);
  if (text != m_text) installText(text, text != nullptr ? std::strlen(text) + 1 : 0);
  m_kind = KIND_TEXT;
}

void CSerializedMessage::detach() {
  VariantInit(&m_variant);
  m_text = nullptr;
  m_textSize = 0;
  m_kind = KIND_NONE;
}
