#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/blob.h"
#include "common/serialized_message.h"
#include "fakes/fake_comm.h"

namespace {

// A VARIANT holding a new byte array with these bytes; the caller clears it.
VARIANT byteArray(const std::string& bytes) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(0, g_bytesToVariant(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), &v));
  return v;
}

std::string arrayBytes(VARIANT* v) {
  EXPECT_EQ(VT_ARRAY | VT_UI1, V_VT(v));
  SAFEARRAY* array = nullptr;
  BYTE* data = nullptr;
  DWORD count = 0;
  EXPECT_EQ(0, g_safeArrayToBlob(v, &array, &data, &count));
  std::string out(reinterpret_cast<const char*>(data), count);
  SafeArrayUnaccessData(array);
  return out;
}

}  // namespace

TEST(SerializedMessage, EmptyMessage) {
  CSerializedMessage message;
  EXPECT_EQ(CSerializedMessage::KIND_NONE, message.getKind());
  EXPECT_EQ(nullptr, message.getString());
  EXPECT_EQ(VT_EMPTY, V_VT(message.getVariant()));
  EXPECT_EQ(CSerializedMessage::KIND_NONE, message.getKind());
}

TEST(SerializedMessage, VariantToTextOnDemand) {
  VARIANT v = byteArray(std::string("<a/>\0tail", 9));
  CSerializedMessage message(v);
  VariantClear(&v);  // the message holds its own copy
  EXPECT_EQ(CSerializedMessage::KIND_VARIANT, message.getKind());
  const char* text = message.getString();
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("<a/>", text);  // the text ends at the array's first NUL
  EXPECT_EQ(CSerializedMessage::KIND_BOTH, message.getKind());
  EXPECT_EQ(text, message.getString());  // not converted again
  EXPECT_EQ(std::string("<a/>\0tail", 9), arrayBytes(message.getVariant()));
}

TEST(SerializedMessage, TextToVariantOnDemand) {
  CSerializedMessage message("abc");
  EXPECT_EQ(CSerializedMessage::KIND_TEXT, message.getKind());
  EXPECT_EQ(std::string("abc\0", 4), arrayBytes(message.getVariant()));
  EXPECT_EQ(CSerializedMessage::KIND_BOTH, message.getKind());
  EXPECT_STREQ("abc", message.getString());

  // A helper that cannot make the array leaves the message a text message.
  CSerializedMessage other("xyz");
  hvda::fakes::failVariantHelpers(true);
  EXPECT_EQ(VT_EMPTY, V_VT(other.getVariant()));
  hvda::fakes::failVariantHelpers(false);
  EXPECT_EQ(CSerializedMessage::KIND_TEXT, other.getKind());
}

TEST(SerializedMessage, AppendKeepsOnlyTheText) {
  CSerializedMessage message("abc");
  message.getVariant();
  ASSERT_EQ(CSerializedMessage::KIND_BOTH, message.getKind());
  message.appendString("def");
  EXPECT_EQ(CSerializedMessage::KIND_TEXT, message.getKind());
  EXPECT_STREQ("abcdef", message.getString());

  // Appended to an empty message, and a null text changes nothing more.
  CSerializedMessage grown;
  grown.appendString(nullptr);
  EXPECT_EQ(nullptr, grown.getString());
  grown.appendString("<x>");
  grown.appendString("");
  grown.appendString("</x>");
  EXPECT_STREQ("<x></x>", grown.getString());

  // A variant-only message drops its variant when text is appended.
  VARIANT v = byteArray("old");
  CSerializedMessage fromVariant(v);
  VariantClear(&v);
  fromVariant.appendString("new");
  EXPECT_EQ(CSerializedMessage::KIND_TEXT, fromVariant.getKind());
  EXPECT_STREQ("new", fromVariant.getString());
}

TEST(SerializedMessage, CopyAssignAndClear) {
  CBlob blob;
  blob.assign(reinterpret_cast<const BYTE*>("blob"), 4);
  CSerializedMessage fromBlob(blob);
  EXPECT_STREQ("blob", fromBlob.getString());
  EXPECT_EQ(CSerializedMessage::KIND_TEXT, fromBlob.getKind());

  fromBlob.getVariant();
  CSerializedMessage copy;
  copy.copyFrom(fromBlob);
  EXPECT_EQ(CSerializedMessage::KIND_BOTH, copy.getKind());
  EXPECT_STREQ("blob", copy.getString());
  EXPECT_NE(fromBlob.getString(), copy.getString());
  EXPECT_EQ(std::string("blob\0", 5), arrayBytes(copy.getVariant()));

  // Copying over a message that holds something releases it first.
  CSerializedMessage text("text");
  copy.copyFrom(text);
  EXPECT_EQ(CSerializedMessage::KIND_TEXT, copy.getKind());
  EXPECT_STREQ("text", copy.getString());
  CSerializedMessage empty;
  copy.copyFrom(empty);
  EXPECT_EQ(CSerializedMessage::KIND_NONE, copy.getKind());

  CBlob other;
  other.assign(reinterpret_cast<const BYTE*>("again"), 5);
  copy.assign(other);
  EXPECT_STREQ("again", copy.getString());
  copy.clear();
  EXPECT_EQ(nullptr, copy.getString());
  EXPECT_EQ(VT_EMPTY, V_VT(copy.getVariant()));

  char* adopted = new char[4];
  std::memcpy(adopted, "own", 4);
  copy.adoptString(adopted);
  EXPECT_EQ(adopted, copy.getString());
}

TEST(SerializedMessage, ByRefArrayIsFollowed) {
  VARIANT inner = byteArray("ref");
  SAFEARRAY* array = V_ARRAY(&inner);
  VARIANT byRef;
  VariantInit(&byRef);
  V_VT(&byRef) = VT_BYREF | VT_ARRAY | VT_UI1;
  V_ARRAYREF(&byRef) = &array;
  CSerializedMessage message(byRef);
  EXPECT_STREQ("ref", message.getString());
  VariantClear(&inner);
}

namespace {
std::vector<std::string> g_releasedTexts;  // each released block as it was freed
void recordTextRelease(const void* block, size_t bytes) {
  g_releasedTexts.emplace_back(static_cast<const char*>(block), bytes);
}
}  // namespace

TEST(SerializedMessage, EveryReleasedTextBlockIsWipedWhole) {
  // Bytes after an embedded NUL are wiped too, not only the text before it.
  const std::string secret("pub\0secret", 10);
  g_releasedTexts.clear();
  hvda::debug::setMessageReleaseHook(recordTextRelease);
  {
    CBlob blob;
    blob.assign(reinterpret_cast<const BYTE*>(secret.data()), static_cast<DWORD>(secret.size()));
    CSerializedMessage message(blob);
    message.appendString("-more");  // the first block goes
    VARIANT v = byteArray(secret);
    CSerializedMessage fromVariant(v);
    VariantClear(&v);
    fromVariant.getString();
    fromVariant.clear();            // the converted block goes
    message.assign(blob);           // the appended block goes
  }                                 // and the last one
  hvda::debug::setMessageReleaseHook(nullptr);
  std::vector<size_t> sizes;
  for (const std::string& block : g_releasedTexts) {
    sizes.push_back(block.size());
    EXPECT_EQ(std::string(block.size(), '\0'), block);
  }
  EXPECT_EQ((std::vector<size_t>{11, 11, 9, 11}), sizes);
}
