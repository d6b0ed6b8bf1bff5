#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/messages/heartbeat.h"
#include "common/blob.h"
#include "messages_test_util.h"

namespace {

// The layout decoded with Python's struct and uuid, independently of our writer:
// one line for the header, then one per record.
const char kDecoder[] = R"PY(
import struct, sys, uuid
data = open(sys.argv[1], 'rb').read()
magic, version, count = struct.unpack_from('>2sBH', data, 0)
offset = 5
print(magic.decode(), version, count)
for _ in range(count):
    ptype, pac = struct.unpack_from('>qI', data, offset); offset += 12
    pid = uuid.UUID(bytes=data[offset:offset + 16]); offset += 16
    (mod_date,) = struct.unpack_from('>q', data, offset); offset += 8
    (users,) = struct.unpack_from('>B', data, offset); offset += 1
    ids = []
    for _ in range(users):
        ids.append(str(uuid.UUID(bytes=data[offset:offset + 16]))); offset += 16
    print(ptype, pac, pid, mod_date, users, *ids)
if offset != len(data):
    print('trailing', len(data) - offset)
)PY";

std::string decode(const CBlob& blob) {
  std::string path = hvda::test::makeTempDir("hb") + "/hb.bin";
  hvda::test::writeFile(path, std::string(reinterpret_cast<const char*>(blob.getData()), blob.getSize()));
  return msgtest::python(kDecoder, "'" + path + "'");
}

std::string hex(const CBlob& blob) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < blob.getSize(); ++i) {
    if (i != 0) out += ' ';
    out += digits[blob.getData()[i] >> 4];
    out += digits[blob.getData()[i] & 15];
  }
  return out;
}

int serialize(const std::vector<CPSWString>& texts, CBlob& out) {
  CDAMessageHeartbeat heartbeat(static_cast<int>(texts.size()), texts.empty() ? nullptr : texts.data());
  return heartbeat.getSerialized(out);
}

const wchar_t kPartExample[] =
    L"<files><file type=\"50\" pac=\"3\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1000\"/></files>";

TEST(Heartbeat, BytesFollowTheLayout) {
  struct Case {
    const char* name;
    std::vector<CPSWString> texts;
    std::string decoded;
  };
  const Case cases[] = {
      {"no modules", {}, "HB 2 0\n"},
      {"one file", {kPartExample}, "HB 2 1\n50 3 01234567-89ab-cdef-0123-456789abcdef 1000 0\n"},
      {"two modules, users, extreme numbers",
       {L"<?xml version=\"1.0\"?><files><file type=\"-1\" pac=\"4294967295\" id=\"{AABBCCDD-EEFF-0011-2233-445566778899}\" "
        L"modDate=\"9223372036854775807\"><users><user id=\"11111111-2222-3333-4444-555555555555\"/>"
        L"<user id=\"{66666666-7777-8888-9999-AAAAAAAAAAAA}\"/></users></file></files>",
        L"<files></files>",
        L"<files><file type=\"51\" pac=\"0\" id=\"00000000-0000-0000-0000-000000000001\" modDate=\"-2\"></file></files>"},
       "HB 2 2\n-1 4294967295 aabbccdd-eeff-0011-2233-445566778899 9223372036854775807 2 "
       "11111111-2222-3333-4444-555555555555 66666666-7777-8888-9999-aaaaaaaaaaaa\n"
       "51 0 00000000-0000-0000-0000-000000000001 -2 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBlob out;
    ASSERT_EQ(0, serialize(c.texts, out));
    EXPECT_EQ(c.decoded, decode(out));
  }
  CBlob empty;
  ASSERT_EQ(0, serialize({}, empty));
  EXPECT_EQ("48 42 02 00 00", hex(empty));
  CBlob example;
  ASSERT_EQ(0, serialize({kPartExample}, example));
  EXPECT_EQ("48 42 02 00 01 00 00 00 00 00 00 00 32 00 00 00 03 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef "
            "00 00 00 00 00 00 03 e8 00",
            hex(example));
  CBlob users;
  ASSERT_EQ(0, serialize({cases[2].texts[0]}, users));
  EXPECT_EQ(5u + 69u, users.getSize());
}

TEST(Heartbeat, BadTextsFailTheWholeMessage) {
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"<policies></policies>", "Tag files is missing in enforced policies XML"},
      {L"<files><file", "Couldn't parse enforced policies XML"},
      {L"<files><fileX type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"/></files>",
       "Unexpected XML tag found in enforced policies"},
      {L"<files><file pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"/></files>",
       "File (version) misses type"},
      {L"<files><file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\"/></files>",
       "File (version) misses modDate"},
      {L"<files><file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdeg\" modDate=\"1\"/></files>",
       "Failed to create GUID"},
      {L"<files><file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"><groups/></file></files>",
       "Unexpected XML tag found, expected users"},
      {L"<files><file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"><users><user/>"
       L"</users></file></files>",
       "User is missing value for id attr"},
      {L"<files><file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"><users>"
       L"<member id=\"01234567-89ab-cdef-0123-456789abcdef\"/></users></file></files>",
       "Unexpected XML tag found, expected user"},
      {L"<files><file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"><users>"
       L"<user id=\"nope\"/></users></file></files>",
       "Failed to create GUID from user id"},
  };
  for (const auto& [text, line] : cases) {
    CBlob out;
    out.assign(reinterpret_cast<const BYTE*>("keep"), 4);
    EXPECT_EQ(70001, serialize({kPartExample, text}, out)) << line;
    EXPECT_EQ(4u, out.getSize()) << line;  // unchanged
    EXPECT_TRUE(msgtest::logged(std::string("---ERROR--- ") + line, "CDAMessageHeartbeat::getSerialized")) << line;
  }
}

std::wstring fileElement(int users) {
  std::wstring text = L"<file type=\"1\" pac=\"1\" id=\"01234567-89ab-cdef-0123-456789abcdef\" modDate=\"1\"";
  if (users == 0) return text + L"/>";
  text += L"><users>";
  for (int i = 0; i < users; ++i) text += L"<user id=\"01234567-89ab-cdef-0123-456789abcdef\"/>";
  return text + L"</users></file>";
}

// Counts that do not fit their fields are refused rather than wrapped.
TEST(Heartbeat, CountsBeyondTheirFieldsAreRefused) {
  CBlob out;
  ASSERT_EQ(0, serialize({(L"<files>" + fileElement(255) + L"</files>").c_str()}, out));
  EXPECT_EQ(5u + 37u + 255u * 16u, out.getSize());
  EXPECT_EQ(70001, serialize({(L"<files>" + fileElement(256) + L"</files>").c_str()}, out));
  EXPECT_TRUE(msgtest::logged("---ERROR--- Too many users of one policy file for the heartbeat",
                              "CDAMessageHeartbeat::getSerialized"));

  std::wstring many;
  for (int i = 0; i < 16384; ++i) many += fileElement(0);
  const std::vector<CPSWString> half = {(L"<files>" + many + L"</files>").c_str()};
  const std::vector<CPSWString> justFits = {half[0], (L"<files>" + many.substr(fileElement(0).size()) + L"</files>").c_str()};
  ASSERT_EQ(0, serialize(justFits, out));
  EXPECT_EQ(5u + 32767u * 37u, out.getSize());
  EXPECT_EQ("HB 2 32767", decode(out).substr(0, 10));
  EXPECT_EQ(70001, serialize({half[0], half[0]}, out));
  EXPECT_TRUE(msgtest::logged("---ERROR--- Too many policy files for the heartbeat", "CDAMessageHeartbeat::getSerialized"));
  EXPECT_EQ(5u + 32767u * 37u, out.getSize());
}

TEST(Heartbeat, TypeString) {
  CDAMessageHeartbeat heartbeat(0, nullptr);
  EXPECT_STREQ(L"HB", heartbeat.getTypeString());
}

}  // namespace
