// The agent's QMDOC codec and the test server's own (Python) codec read each
// other's documents, carried by the transport with the ESE in front, in the
// modes the agent uses: no key (mode 1) and enciphered with the client key
// (mode 2), below and above the compression threshold.
#include <string>
#include <vector>

#include "comm/http/transport_fixture.h"
#include "common/agent_utils.h"

namespace hvda::test {
namespace {

using QmdocInterop = TransportTest;

// The identifiers and keys hold raw bytes, some of them zero, so they go into the server's JSON
// script as hex.
std::string hex(const std::string& bytes) { return hvda::test::hexText(bytes); }

// Gives an ECHO element of exactly `size` bytes. For 200 the filler stops at 193, and the closing
// tag of 7 brings it to 200. The filler repeats every 23 letters, so the text compresses well.
std::string content(size_t size) {
  std::string text = "<ECHO>";
  while (text.size() + 7 < size) text.push_back(static_cast<char>('a' + text.size() % 23));
  text += "</ECHO>";
  // Cuts only below 13 bytes, the length of the two tags alone; the result is then no longer a
  // whole element.
  return text.substr(0, size);
}

TEST_F(QmdocInterop, AgentDocumentsAndServerDocumentsDecodeBothWays) {
  // The explicit length 6 is needed because the literal contains a zero byte, at which a plain
  // std::string would end. The last two bytes match the 8 characters that follow.
  const std::string ese = std::string("ESE1\x00\x08", 6) + "opaque!!";
  const std::string key = "0123456789abcdef-client-key";
  // The flags go only into the server's reply; what the agent sends depends on the key and the
  // size alone.
  struct Case {
    bool withKey;
    size_t size;
    const char* flags;  // the server's encoder flags; "" as the agent writes
  } cases[] = {{false, 200, ""},     {true, 200, ""},     {false, 4096, ""},   {true, 4097, ""},
               {true, 20000, ""},    {true, 300, "0"},    {true, 300, "1"},    {true, 5000, "7"},
               {false, 300, "4"}};
  TestServer server;
  for (const Case& c : cases) {
    const std::string plain = content(c.size);
    // With key_hex the server enciphers its reply, and without flags the member is left out. The
    // last case gives {"echo": true, "qmdoc": true, "qmdoc_flags": 4}.
    std::string reply = std::string(R"({"echo": true, "qmdoc": true)") + (c.withKey ? ", \"key_hex\": \"" + hex(key) + "\"" : "") +
                        (*c.flags != '\0' ? std::string(", \"qmdoc_flags\": ") + c.flags : "") + "}";
    // Ties the ESE to the client key, which is how the server finds the key for a request that
    // carries only the ESE.
    server.script(R"({"keys": {")" + hex(ese) + R"(": ")" + hex(key) + R"("}, "rules": [{"reply": )" + reply + "}]}");

    QMDocKeyRecord record{};
    record.size = QMDOC_KEY_RECORD_SIZE;
    record.keyLength = static_cast<int32_t>(key.size());
    std::copy(key.begin(), key.end(), record.key);
    BYTE* document = nullptr;
    DWORD documentLength = 0;
    // A null record asks for a document without a key. The codec allocates the output, which is
    // released with its own function once copied into the body.
    ASSERT_EQ(0, g_qmdocEncrypt(reinterpret_cast<const BYTE*>(plain.data()), static_cast<DWORD>(plain.size()),
                                c.withKey ? &record : nullptr, &document, &documentLength));
    std::string body = ese + std::string(reinterpret_cast<const char*>(document), documentLength);
    QMDocUtils_FreeMem(document);

    CBlob answer;
    HttpRequest request = plainRequest(server.host(), server.httpPort(), L"/hv/echo");
    request.body = reinterpret_cast<const BYTE*>(body.data());
    request.bodySize = static_cast<DWORD>(body.size());
    request.respData = &answer;
    ASSERT_EQ(0, send(request)) << c.size;

    // One server serves all the cases and keeps their requests, so the latest is the one just
    // sent.
    const RecordedRequest seen = server.requests().back();
    EXPECT_EQ("null", seen.error) << c.size;
    EXPECT_EQ(ese, seen.ese);
    EXPECT_EQ(c.withKey ? 3 : 0, seen.cipher) << c.size;
    // Compared inside EXPECT_TRUE so that a failure does not print up to 20000 bytes.
    EXPECT_TRUE(seen.plain == plain) << c.size;
    EXPECT_EQ("ECHO", seen.kind);

    BYTE* decoded = nullptr;
    DWORD decodedLength = 0;
    // Decryption takes the bare key bytes and their length rather than the record used to encrypt.
    ASSERT_EQ(0, g_qmdocDecrypt(answer.getData(), answer.getSize(), c.withKey ? reinterpret_cast<const BYTE*>(key.data()) : nullptr,
                                c.withKey ? static_cast<DWORD>(key.size()) : 0, nullptr, 0, &decoded, &decodedLength))
        << c.size << " flags " << c.flags;
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(decoded), decodedLength) == plain) << c.size;
    QMDocUtils_FreeMem(decoded);
  }
}

// A document enciphered with another key is refused on both sides.
TEST_F(QmdocInterop, AWrongKeyFailsOnBothSides) {
  const std::string ese = std::string("ESE1\x00\x02", 6) + "id";
  TestServer server;
  // Neither side has the other's key: the agent uses "good" both ways, while the server holds 00
  // for this ESE and enciphers its reply with 0102.
  server.script(R"({"keys": {")" + hex(ese) + R"(": "00"}, "rules": [{"reply": {"qmdoc": true, "body": "<x/>", "key_hex": "0102", "qmdoc_flags": 3}}]})");
  QMDocKeyRecord record{};
  record.size = QMDOC_KEY_RECORD_SIZE;
  record.keyLength = 4;
  std::copy_n("good", 4, record.key);
  BYTE* document = nullptr;
  DWORD documentLength = 0;
  const std::string plain = "<ECHO/>";
  ASSERT_EQ(0, g_qmdocEncrypt(reinterpret_cast<const BYTE*>(plain.data()), static_cast<DWORD>(plain.size()), &record,
                              &document, &documentLength));
  std::string body = ese + std::string(reinterpret_cast<const char*>(document), documentLength);
  QMDocUtils_FreeMem(document);
  CBlob answer;
  HttpRequest request = plainRequest(server.host(), server.httpPort(), L"/hv");
  request.body = reinterpret_cast<const BYTE*>(body.data());
  request.bodySize = static_cast<DWORD>(body.size());
  request.respData = &answer;
  // The exchange itself succeeds, since the transport carries the documents without opening them;
  // the failures show up only in the two codecs.
  ASSERT_EQ(0, send(request));
  EXPECT_NE("null", server.requests().back().error);
  BYTE* decoded = nullptr;
  DWORD decodedLength = 0;
  EXPECT_EQ(70001, g_qmdocDecrypt(answer.getData(), answer.getSize(), reinterpret_cast<const BYTE*>("good"), 4, nullptr,
                                  0, &decoded, &decodedLength));
  // The log must name the key as the cause, so that a document damaged on the way would not pass
  // for a wrong key.
  EXPECT_NE(std::string::npos, logText().find("QMDOC_ERR_KEYHASHMISMATCH"));
}

}  // namespace
}  // namespace hvda::test
