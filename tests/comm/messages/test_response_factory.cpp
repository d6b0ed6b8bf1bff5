#include <gtest/gtest.h>

#include <string>

#include "comm/messages/message.h"
#include "comm/messages/response_messages.h"
#include "common/serialized_message.h"
#include "common/xml_node.h"
#include "messages_test_util.h"

namespace {

const char kEpGuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

int put(CDAMessageResponse& holder, const std::string& text) {
  CSerializedMessage message(text.c_str());
  return holder.putSerialized(message);
}

struct FactoryCase {
  const char* name;
  std::string answer;
  int result;
  int type;          // the holder's type afterwards
  bool hasObject;    // whether it holds a typed object afterwards
  const char* logLine;  // a record the case must have logged, or null
};

const char kFactory[] = "CDAMessageResponse::createRespObject";

TEST(ResponseFactory, PicksTheTypedAnswerByTheFirstElement) {
  const std::string ok = std::string("version=\"2\" EPGUID=\"") + kEpGuid + "\"";
  const FactoryCase cases[] = {
      {"register", "<RegisterResponse " + ok + "/>", 0, 2, true, nullptr},
      {"register with declaration and BOM",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><RegisterResponse " + ok + "></RegisterResponse>", 0, 2,
       true, nullptr},
      {"update register", "<UpdateRegisterResponse " + ok + " PATversion=\"12\"/>", 0, 3, true, nullptr},
      {"new key", "<NewKeyResponse version=\"2\" clientKey=\"a2V5\" ese=\"ZXNl\"/>", 0, 4, true, nullptr},
      {"client payload", "<EDE_CLIENT_PAYLOAD_RESP version=\"2\"><payloads></payloads></EDE_CLIENT_PAYLOAD_RESP>", 0,
       5, true, nullptr},
      {"heartbeat", "<HeartbeatResponse version=\"2\" heartbeatResponse=\"0\" patVersion=\"1\" ese=\"ZXNl\" pushTimestamp=\"5\"/>",
       0, 6, true, nullptr},
      {"synchronisation",
       "<EDE_SYNC_RESP version=\"2\" resultCode=\"0\"><config patVersion=\"3\"><loadBalance group=\"g\" method=\"RANDOM\" "
       "lbt=\"5\"/><callBacks><callback name=\"default\" ese=\"ZA==\" clientKey=\"ZA==\"/><callback name=\"upload\" "
       "ese=\"dQ==\" clientKey=\"dQ==\"/></callBacks></config></EDE_SYNC_RESP>",
       0, 7, true, nullptr},
      {"error", "<ErrorResponse errorId=\"72001\" errorString=\"refused\"/>", 0, 8, true, nullptr},
      {"set uninstall key", "<SetUninstallKeyResponse/>", 0, 9, true, nullptr},
      {"name compared without case", "<ERRORRESPONSE errorId=\"1\" errorString=\"x\"/>", 0, 8, true, nullptr},
      {"only the first element counts",
       "<ErrorResponse errorId=\"1\" errorString=\"x\"/><RegisterResponse " + ok + "/>", 0, 8, true, nullptr},
      {"a longer name selects by its beginning but its element is not found",
       "<HeartbeatResponseExtra version=\"2\"/>", 70001, 0, false,
       "---ERROR--- No HeartbeatResponse tag found (CDAMessageHeartbeatResponse::parseXML)"},
      {"wrong version", "<RegisterResponse version=\"3\" EPGUID=\"" + std::string(kEpGuid) + "\"/>", 70001, 0, false,
       "---ERROR--- Unexpected version (CDAMessageRegisterEndpointResponse::parseXML)"},
      {"missing field", "<NewKeyResponse version=\"2\" clientKey=\"a2V5\"/>", 70001, 0, false,
       "---ERROR--- No ese attribute found (CDAMessageNewQMDocKeyResponse::parseXML)"},
      {"no attributes", "<RegisterResponse/>", 70001, 0, false,
       "---ERROR--- No attributes found (CDAMessageRegisterEndpointResponse::parseXML)"},
      {"extra elements and attributes are ignored",
       "<RegisterResponse " + ok + " extra=\"1\"><more/></RegisterResponse><trailing/>", 0, 2, true, nullptr},
      {"unknown element", "<SomethingElse a=\"1\"/>", 70001, 1, false,
       "---ERROR--- Unknown response message type (CDAMessageResponse::setType)"},
      {"not XML", "<RegisterResponse", 70001, 1, false,
       "---ERROR--- Failed to XML parse response (CRecMessage::putSerialized)"},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CDAMessageResponse holder;
    EXPECT_EQ(1, holder.getType());
    EXPECT_EQ(c.result, put(holder, c.answer));
    EXPECT_EQ(c.type, holder.getType());
    EXPECT_EQ(c.hasObject, holder.getResponseObject() != nullptr);
    if (holder.getResponseObject() != nullptr) {
      EXPECT_EQ(c.type, holder.getResponseObject()->getType());
      EXPECT_EQ(&holder, holder.getResponseObject()->getOwner());
    }
    if (c.logLine != nullptr) {
      EXPECT_NE(std::string::npos, msgtest::logText().find(c.logLine)) << c.logLine;
    }
  }
  EXPECT_NE(std::string::npos,
            msgtest::logText().find("The response couldn't be parsed as a message of identified type (" +
                                    std::string(kFactory) + ")"));
  EXPECT_NE(std::string::npos,
            msgtest::logText().find("Couldn't set type for response (" + std::string(kFactory) + ")"));
}

TEST(ResponseFactory, SetTypeByNameMatchesTheTableNamesAsPrefixes) {
  const std::pair<const char*, int> names[] = {
      {"RegisterResponse", 2},  {"registerresponse2", 2},     {"UpdateRegisterResponse", 3},
      {"NewKeyResponse", 4},    {"EDE_CLIENT_PAYLOAD_RESP", 5}, {"HEARTBEATRESPONSE", 6},
      {"HeartbeatResponseExtra", 6}, {"EDE_SYNC_RESP", 7},     {"ErrorResponse", 8},
      {"SetUninstallKeyResponse", 9},
  };
  for (const auto& [name, type] : names) {
    CDAMessageResponse holder;
    EXPECT_EQ(0, holder.setType(name)) << name;
    EXPECT_EQ(type, holder.getType()) << name;
  }
  CDAMessageResponse holder;
  holder.setType(4);
  for (const char* name : {"Register", "", "XRegisterResponse"}) {
    EXPECT_EQ(70001, holder.setType(name)) << name;
    EXPECT_EQ(1, holder.getType()) << name;
  }
}

TEST(ResponseFactory, AReplacedAnswerIsReleasedAndAFailedTextKeepsTheLastOne) {
  CDAMessageResponse holder;
  ASSERT_EQ(0, put(holder, "<ErrorResponse errorId=\"1\" errorString=\"a\"/>"));
  CDAMessageResponse* first = holder.getResponseObject();
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(0, put(holder, "<SetUninstallKeyResponse/>"));
  EXPECT_EQ(9, holder.getType());
  // Text that does not parse leaves type and object as they were.
  EXPECT_EQ(70001, put(holder, "<"));
  EXPECT_EQ(9, holder.getType());
  EXPECT_NE(nullptr, holder.getResponseObject());
}

TEST(ResponseFactory, ADocumentWithoutElementsLeavesTheHolderNew) {
  CDAMessageResponse holder;
  CXMLNode empty;
  EXPECT_EQ(70001, holder.createRespObject(&empty));
  EXPECT_EQ(1, holder.getType());
  EXPECT_EQ(nullptr, holder.getResponseObject());
  EXPECT_TRUE(msgtest::logged("---ERROR--- No value node found in response message", kFactory));
}

TEST(ResponseFactory, TheHoldersOwnParserFails) {
  CDAMessageResponse holder;
  CXMLNode node;
  EXPECT_EQ(70001, holder.parseXML(&node));
  EXPECT_TRUE(msgtest::logged("---ERROR--- Call on virtual method parseXML", "CDAMessageResponse::parseXML"));
}

TEST(ResponseFactory, AnAnswerIsReadWithinItsSize) {
  // The received bytes end without a NUL; the copy the holder parses ends at their size.
  const std::string text = "<ErrorResponse errorId=\"7\" errorString=\"x\"/>";
  CBlob blob;
  blob.assign(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
  CSerializedMessage message(blob);
  CDAMessageResponse holder;
  ASSERT_EQ(0, holder.putSerialized(message));
  auto* error = dynamic_cast<CDAMessageErrorResponse*>(holder.getResponseObject());
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(7, error->getErrorId());
}

}  // namespace
