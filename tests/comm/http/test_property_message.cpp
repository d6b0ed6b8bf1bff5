// A module's request as rows of (section, key, value): which arrays are taken,
// what they turn into on the wire of the test server, and the answer's rows.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "comm/http/stelvane_torvel_server_message.h"
#include "transport_fixture.h"

namespace hvda::test {
namespace {

using Row = std::array<std::wstring, 3>;

// Dimension 1 holds the columns and dimension 2 the rows, both from 0, so an index is written {c,
// r}; readArray relies on the same order. The `columns` argument exists to build arrays of a wrong
// width: with 4 the last column stays a null BSTR, with 2 the value of each row is left out. The
// caller owns the array and must destroy it.
SAFEARRAY* makeArray(const std::vector<Row>& rows, ULONG columns = 3) {
  SAFEARRAYBOUND bounds[2] = {{columns, 0}, {static_cast<ULONG>(rows.size()), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
  for (LONG r = 0; r < static_cast<LONG>(rows.size()); ++r) {
    for (LONG c = 0; c < 3 && c < static_cast<LONG>(columns); ++c) {
      BSTR cell = SysAllocString(rows[r][c].c_str());
      LONG index[2] = {c, r};
      EXPECT_EQ(S_OK, SafeArrayPutElement(array, index, cell));
      // SafeArrayPutElement stores its own copy of a BSTR, so the one allocated here must still be
      // freed.
      SysFreeString(cell);
    }
  }
  return array;
}

// Copies the cells out and leaves the array with the caller. It reads three columns whatever the
// array's width, so it suits arrays of the protocol's own shape.
std::vector<Row> readArray(SAFEARRAY* array) {
  std::vector<Row> rows;
  // Stays at -1 if the bound can't be read, and an array without rows also has the upper bound -1;
  // either way the loop does not run and the result is empty.
  LONG upper = -1;
  EXPECT_EQ(2u, SafeArrayGetDim(array));
  SafeArrayGetUBound(array, 2, &upper);
  for (LONG r = 0; r <= upper; ++r) {
    Row row;
    for (LONG c = 0; c < 3; ++c) {
      LONG index[2] = {c, r};
      BSTR cell = nullptr;
      EXPECT_EQ(S_OK, SafeArrayGetElement(array, index, &cell));
      // A null BSTR stands for an empty string, but a std::wstring can't be assigned from a null
      // pointer. SafeArrayGetElement hands out a copy, which is why the cell is freed after this.
      row[c] = cell == nullptr ? L"" : cell;
      SysFreeString(cell);
    }
    rows.push_back(row);
  }
  return rows;
}

// Cuts every wide character down to one char without any conversion, which keeps the text only
// while it is plain ASCII, as the rows of these tests are.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Every key of a request, against the port given; a case changes or drops rows.
std::vector<Row> everyKey(int port) {
  // The order matters: RowTable replaces rows by their index here. Rows 0 to 10 are properties (0
  // type, 1 protocol, 2 auth type, 3 port, 4 path, 7 and 8 time-outs, 9 and 10 flags), 11 and 12
  // request headers, 13 the wanted response header. A row inserted in the middle shifts the
  // indexes in that table and the count of 14 checked below.
  return {{L"PROP", L"MSG_TYPE", L"MODULE_PROPS"},
          {L"PROP", L"MSG_PROTOCOL", L"HTTP"},
          {L"PROP", L"MSG_AUTH_TYPE", L"NONE"},
          {L"PROP", L"MSG_PORT", std::to_wstring(port)},
          {L"PROP", L"MSG_DST_PATH", L"/module/props?x=1"},
          {L"PROP", L"MSG_DST_IPDNS", L"127.0.0.1"},
          {L"PROP", L"MSG_REQ_DATA", L"<props/>"},
          {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"5000"},
          {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"3000"},
          {L"PROP", L"MSG_REQ_IS_INTERNAL", L"NO"},
          {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"YES"},
          {L"HEADER_REQ", L"X-Module", L"firewall"},
          {L"HEADER_REQ", L"X-Level", L"2"},
          {L"HEADER_RESP", L"X-Answer", L"ignored"}};
}

// Each test gets its own server, so the requests it has recorded are those of that test alone.
class PropertyMessage : public TransportTest {
 protected:
  TestServer server;

  void SetUp() override {
    TransportTest::SetUp();
    // A single rule without a condition answers every request of a test the same way. The X-Answer
    // header is there to be picked up by the HEADER_RESP row of everyKey.
    server.script(R"({"rules": [{"reply": {"status": 200, "body": "stored", "headers": [["X-Answer", "42"]]}}]})");
  }

  // What the module host does with a request it took: a type-14 request to the
  // destination, and the answer in rows.
  StelvaneTorvelServerMessageResponse send(const StelvaneTorvelServerMessageRequest& message) {
    // The request holds only pointers to body, lines, wanted and answer, so these locals must live
    // until the transport's send has returned.
    const std::string body = narrow(message.getData());
    std::vector<std::wstring> lines;
    message.buildHeaderLines(lines);
    std::map<std::wstring, std::wstring> wanted;
    // Indexing the map creates an entry with an empty value for each wanted name; the transport
    // fills in the values, and the map then becomes the headers of the response.
    for (const auto& name : message.responseHeaders()) wanted[name];
    CBlob answer;
    HttpRequest request = plainRequest(narrow(message.getDestination()), message.settings().getPort(),
                                       message.settings().getPath());
    request.requestType = HTTP_REQUEST_TYPE_MODULE_PROPERTIES;
    request.https = message.settings().getProtocol() == L"HTTPS";
    request.authType = message.settings().getAuthType();
    request.body = reinterpret_cast<const BYTE*>(body.data());
    request.bodySize = static_cast<DWORD>(body.size());
    request.connectTimeoutMs = static_cast<DWORD>(message.getConnectTimeout());
    request.transferTimeoutMs = static_cast<DWORD>(message.getTransferTimeout());
    request.explicitHeaders = &lines;
    request.respHeaders = &wanted;
    request.respData = &answer;
    // Named with its class because this method hides the base's send; an unqualified call would
    // look for the overload taking a message.
    EXPECT_EQ(0, TransportTest::send(request));
    StelvaneTorvelServerMessageResponse response;
    response.type = message.getType();
    // Widens the answer byte by byte, the reverse of narrow, so it too holds for ASCII bodies
    // only.
    response.data = std::wstring(answer.getData(), answer.getData() + answer.getSize());
    response.httpCode = request.httpResponseCode;
    response.retCode = request.stelvaneRetCode;
    response.retText = L"Sent successfully";
    response.headers = wanted;
    return response;
  }
};

TEST_F(PropertyMessage, RowsOfEveryKeyMakeTheRequestOnTheWireAndTheAnswerComesBackInRows) {
  SAFEARRAY* rows = makeArray(everyKey(server.httpPort()));
  StelvaneTorvelServerMessageRequest message(L"");
  ASSERT_EQ(S_OK, message.fromSafeArray(rows));
  // The caller's array is not consumed.
  EXPECT_EQ(14u, readArray(rows).size());
  SafeArrayDestroy(rows);

  EXPECT_EQ(L"MODULE_PROPS", message.getType());
  // The type is kept both by the message and by its settings, and one MSG_TYPE row has to reach
  // both.
  EXPECT_EQ(L"MODULE_PROPS", message.settings().getType());
  EXPECT_EQ(L"NONE", message.settings().getAuthType());
  EXPECT_EQ(5000, message.getTransferTimeout());
  EXPECT_EQ(3000, message.getConnectTimeout());
  EXPECT_FALSE(message.isInternal());
  EXPECT_TRUE(message.isPayload());
  // Type, protocol, auth type, port and path belong to the settings, which leaves 14 - 5 = 9: six
  // other properties and three header rows.
  EXPECT_EQ(9u, message.getRowCountWithoutSettings());
  std::wstring name, value;
  // Request headers are indexed in order of name, not of arrival: X-Level is 0 and X-Module is 1,
  // although X-Module came first in the rows.
  EXPECT_TRUE(message.getRequestHeader(1, name, value));
  EXPECT_EQ(L"X-Module", name);
  EXPECT_EQ(L"firewall", value);
  EXPECT_FALSE(message.getRequestHeader(2, name, value));
  // The name still held X-Module from the call before, so this shows that an index past the end
  // clears it.
  EXPECT_EQ(L"", name);
  EXPECT_TRUE(message.getResponseHeader(0, name, value));
  EXPECT_EQ(L"X-Answer", name);
  // A HEADER_RESP row of a request only asks for a header by name; its value "ignored" is dropped.
  EXPECT_EQ(L"", value);

  StelvaneTorvelServerMessageResponse response = send(message);
  auto seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST", seen[0].method);
  EXPECT_EQ("/module/props?x=1", seen[0].path);
  EXPECT_EQ("<props/>", seen[0].body);
  EXPECT_EQ("firewall", seen[0].header("X-Module"));
  EXPECT_EQ("2", seen[0].header("X-Level"));
  // No row gave a Content-Type, and none is added for this type of request.
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));

  // Must start as null, since toSafeArray refuses a pointer that already holds an array.
  SAFEARRAY* answer = nullptr;
  ASSERT_EQ(S_OK, response.toSafeArray(&answer));
  // The whole array is compared, so the order counts too: five fixed properties first, then one
  // row per header.
  std::vector<Row> expected = {{L"PROP", L"MSG_TYPE", L"MODULE_PROPS"},
                               {L"PROP", L"MSG_RESP_DATA", L"stored"},
                               {L"PROP", L"MSG_RESP_HTTP_CODE", L"200"},
                               {L"PROP", L"MSG_RESP_EP_RET_CODE", L"0"},
                               {L"PROP", L"MSG_RESP_EP_RET_STR", L"Sent successfully"},
                               {L"HEADER_RESP", L"X-Answer", L"42"}};
  EXPECT_EQ(expected, readArray(answer));
  StelvaneTorvelServerMessageResponse back;
  ASSERT_EQ(S_OK, back.fromSafeArray(answer));
  // In a response, unlike in a request, the value of a HEADER_RESP row matters, and the rows just
  // written must be readable again.
  EXPECT_TRUE(back.hasHeader(L"X-Answer"));
  EXPECT_TRUE(back.isRetCodeSet());
  EXPECT_EQ(200, back.httpCode);
  EXPECT_EQ(L"stored", back.data);
  SafeArrayDestroy(answer);
}

// One row changed (or dropped) from a full request: taken or refused.
TEST_F(PropertyMessage, RowTable) {
  struct Case {
    const char* what;
    size_t row;  // the row of everyKey to replace; past the end appends
    Row with;    // an empty section drops the row
    HRESULT result;
  };
  const Row drop = {L"", L"", L""};
  // Each case differs from a full request in one row, so the result can be put down to that row.
  // The port past an int is 2^32 + 80, which would pass as port 80 if it were cut to 32 bits.
  // Ports and time-outs are read by different rules: "80x" is refused as a port, while "250ms" is
  // taken as a time-out.
  const Case cases[] = {
      {"HTTPS in capitals", 1, {L"PROP", L"MSG_PROTOCOL", L"HTTPS"}, S_OK},
      {"protocol in lower case", 1, {L"PROP", L"MSG_PROTOCOL", L"http"}, E_FAIL},
      {"unknown protocol", 1, {L"PROP", L"MSG_PROTOCOL", L"FTP"}, E_FAIL},
      {"no protocol", 1, drop, E_FAIL},
      {"every auth type: BOTH", 2, {L"PROP", L"MSG_AUTH_TYPE", L"BOTH"}, S_OK},
      {"every auth type: DEVICE", 2, {L"PROP", L"MSG_AUTH_TYPE", L"DEVICE"}, S_OK},
      {"every auth type: USER", 2, {L"PROP", L"MSG_AUTH_TYPE", L"USER"}, S_OK},
      {"auth type in lower case", 2, {L"PROP", L"MSG_AUTH_TYPE", L"device"}, E_FAIL},
      {"no auth type", 2, drop, E_FAIL},
      {"port 0", 3, {L"PROP", L"MSG_PORT", L"0"}, E_FAIL},
      {"negative port", 3, {L"PROP", L"MSG_PORT", L"-80"}, E_FAIL},
      {"port not a number", 3, {L"PROP", L"MSG_PORT", L"eighty"}, E_FAIL},
      {"port with trailing text", 3, {L"PROP", L"MSG_PORT", L"80x"}, E_FAIL},
      {"port past an int", 3, {L"PROP", L"MSG_PORT", L"4294967376"}, E_FAIL},
      {"no port", 3, drop, E_FAIL},
      {"no path", 4, drop, E_FAIL},
      {"empty type", 0, {L"PROP", L"MSG_TYPE", L""}, E_FAIL},
      {"no type", 0, drop, E_FAIL},
      {"time-out read as far as digits go", 7, {L"PROP", L"MSG_REQ_TRANSFER_TIMEOUT", L"250ms"}, S_OK},
      {"time-out without digits is 0", 8, {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"soon"}, S_OK},
      {"negative time-out", 8, {L"PROP", L"MSG_REQ_CONNECT_TIMEOUT", L"-5"}, E_FAIL},
      {"bool in lower case", 9, {L"PROP", L"MSG_REQ_IS_INTERNAL", L"yes"}, E_FAIL},
      {"bool as a number", 10, {L"PROP", L"MSG_REQ_IS_PAYLOAD", L"1"}, E_FAIL},
      {"request header without a name", 11, {L"HEADER_REQ", L"", L"v"}, E_FAIL},
      {"wanted response header without a name", 13, {L"HEADER_RESP", L"", L""}, E_FAIL},
      {"unknown property", 99, {L"PROP", L"MSG_COLOR", L"red"}, E_FAIL},
      {"property key in lower case", 99, {L"PROP", L"msg_type", L"X"}, E_FAIL},
      {"unknown section", 99, {L"HEADER", L"X-A", L"1"}, E_FAIL},
      {"section in lower case", 99, {L"prop", L"MSG_TYPE", L"X"}, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows = everyKey(server.httpPort());
    // Must come before the other branches, which index into the rows: 99 is past the 14 rows, so
    // that row is appended after a complete request.
    if (c.row >= rows.size()) {
      rows.push_back(c.with);
    } else if (c.with[0].empty()) {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(c.row));
    } else {
      rows[c.row] = c.with;
    }
    SAFEARRAY* array = makeArray(rows);
    // A new message for each case, because header rows add up and values of an earlier case would
    // otherwise hide a missing row.
    StelvaneTorvelServerMessageRequest message(L"");
    EXPECT_EQ(c.result, message.fromSafeArray(array));
    SafeArrayDestroy(array);
    // HTTPS is not spoken by the test server's plain port.
    if (c.result == S_OK && message.settings().getProtocol() == L"HTTP") {
      StelvaneTorvelServerMessageResponse response = send(message);
      EXPECT_EQ(200, response.httpCode);
    }
  }
  // Only the accepted rows reached the server.
  EXPECT_EQ(5u, server.requests().size());
}

TEST_F(PropertyMessage, LaterRowsOverwriteAndHeaderRowsAccumulate) {
  std::vector<Row> rows = everyKey(server.httpPort());
  rows.push_back({L"PROP", L"MSG_REQ_DATA", L"second"});
  rows.push_back({L"HEADER_REQ", L"X-Module", L"antivirus"});
  rows.push_back({L"HEADER_RESP", L"X-Other", L""});
  SAFEARRAY* array = makeArray(rows);
  StelvaneTorvelServerMessageRequest message(L"");
  ASSERT_EQ(S_OK, message.fromSafeArray(array));
  SafeArrayDestroy(array);
  // A repeated property replaces the value before it, here the "<props/>" of everyKey.
  EXPECT_EQ(L"second", message.getData());
  EXPECT_EQ(L"antivirus", message.requestHeaders().at(L"X-Module"));
  EXPECT_EQ((std::vector<std::wstring>{L"X-Answer", L"X-Other"}), message.responseHeaders());
  std::vector<std::wstring> lines;
  message.buildHeaderLines(lines);
  // The repeated X-Module gives one line with the later value, and the lines follow the order of
  // the names.
  EXPECT_EQ((std::vector<std::wstring>{L"X-Level: 2", L"X-Module: antivirus"}), lines);
}

TEST_F(PropertyMessage, ArraysOfAnotherShapeOrTypeAreRefused) {
  const std::vector<Row> one = {{L"PROP", L"MSG_TYPE", L"T"}};
  SAFEARRAY* fourColumns = makeArray(one, 4);
  SAFEARRAY* twoColumns = makeArray(one, 2);
  // The width is right but the second dimension has no elements, which makes its upper bound -1.
  SAFEARRAYBOUND noRows[2] = {{3, 0}, {0, 0}};
  SAFEARRAY* empty = SafeArrayCreate(VT_BSTR, 2, noRows);
  SAFEARRAYBOUND cube[3] = {{3, 0}, {1, 0}, {1, 0}};
  SAFEARRAY* threeDimensions = SafeArrayCreate(VT_BSTR, 3, cube);
  SAFEARRAY* flat = SafeArrayCreateVector(VT_BSTR, 0, 3);
  SAFEARRAYBOUND grid[2] = {{3, 0}, {1, 0}};
  // Has the accepted shape, three columns by one row, so only the element type is wrong; that
  // gives E_INVALIDARG, as a null array does, while a wrong shape gives E_FAIL.
  SAFEARRAY* numbers = SafeArrayCreate(VT_I4, 2, grid);
  const struct {
    const char* what;
    SAFEARRAY* array;
    HRESULT result;
  } cases[] = {
      {"four columns", fourColumns, E_FAIL}, {"two columns", twoColumns, E_FAIL},
      {"no rows", empty, E_FAIL},            {"three dimensions", threeDimensions, E_FAIL},
      {"one dimension", flat, E_FAIL},       {"not of BSTR", numbers, E_INVALIDARG},
      {"no array", nullptr, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StelvaneTorvelServerMessageRequest request(L"");
    EXPECT_EQ(c.result, request.fromSafeArray(c.array));
    StelvaneTorvelServerMessageResponse response;
    // Request and response must agree on every one of these arrays, so one expected result serves
    // both.
    EXPECT_EQ(c.result, response.fromSafeArray(c.array));
    if (c.array != nullptr) SafeArrayDestroy(c.array);
  }
}

TEST_F(PropertyMessage, RequestRowsGoBackAndForthAndAFilledOutArrayIsNotReplaced) {
  StelvaneTorvelServerMessageRequest message(L"T");
  // The argument says whether the settings count as well: a type alone is enough without them.
  EXPECT_TRUE(message.isValid(false));
  EXPECT_FALSE(message.isValid(true));  // no settings yet
  EXPECT_EQ(L"", message.toString());
  // Port 0 makes the whole set fail, though the other values are acceptable.
  EXPECT_FALSE(message.settings().set(L"T", L"HTTPS", L"USER", 0, L"/p"));
  EXPECT_EQ(L"", message.settings().getProtocol());  // nothing of a refused set is kept
  ASSERT_TRUE(message.settings().set(L"T", L"HTTPS", L"USER", 8443, L"/p"));
  message.setDestination(L"server.example");
  message.addRequestHeader(L"A", L"1");
  message.addResponseHeader(L"B");
  SAFEARRAY* rows = nullptr;
  ASSERT_EQ(S_OK, message.toSafeArray(&rows));
  std::vector<Row> all = readArray(rows);
  // Five rows of settings, six other properties and the two headers; properties never set are
  // written too, with their defaults.
  ASSERT_EQ(13u, all.size());
  EXPECT_EQ((Row{L"PROP", L"MSG_PORT", L"8443"}), all[3]);
  // A new message counts as internal until told otherwise, and not as payload, as the text at the
  // end shows.
  EXPECT_EQ((Row{L"PROP", L"MSG_REQ_IS_INTERNAL", L"YES"}), all[9]);
  EXPECT_EQ((Row{L"HEADER_REQ", L"A", L"1"}), all[11]);
  EXPECT_EQ((Row{L"HEADER_RESP", L"B", L""}), all[12]);
  StelvaneTorvelServerMessageRequest back(L"");
  ASSERT_EQ(S_OK, back.fromSafeArray(rows));
  EXPECT_EQ(message.toString(), back.toString());
  SAFEARRAY* kept = rows;
  // The pointer still holds the first array, so the call must fail and leave it as it was;
  // overwriting it would lose an array the caller has to destroy.
  EXPECT_EQ(E_FAIL, message.toSafeArray(&rows));
  EXPECT_EQ(kept, rows);
  SafeArrayDestroy(rows);
  EXPECT_EQ(L"RequestType: T\nRequestProtocol: HTTPS\nRequestPort: 8443\nRequestAuthType: USER\nRequestDstPath: /p\n"
            L"RequestIsInternal: yes\nRequestIsPayload: no\nRequestDestination: server.example\n"
            L"RequestTransferTimeout: 0 ms\nRequestConnectTimeout: 0 ms\nRequestData: \n"
            L"HeaderSend[0]: hName: A, hValue: 1\nHeaderReturn[0]: hName: B\n",
            message.toString());
}

TEST_F(PropertyMessage, AResponseWithTwoHeadersHasSevenRows) {
  StelvaneTorvelServerMessageResponse response;
  EXPECT_EQ(L"", response.toString());
  // Whether a return code was given is tracked, so a response without one can be told from one
  // that reports 0.
  EXPECT_FALSE(response.isRetCodeSet());
  response.type = L"T";
  response.data = L"body";
  response.headers = {{L"H1", L"a"}, {L"H2", L"b"}};
  SAFEARRAY* rows = nullptr;
  ASSERT_EQ(S_OK, response.toSafeArray(&rows));
  std::vector<Row> all = readArray(rows);
  SafeArrayDestroy(rows);
  ASSERT_EQ(7u, all.size());
  // The HTTP code is -1 until an answer sets it, and its row is written all the same. Five fixed
  // rows come first, so the headers start at index 5.
  EXPECT_EQ((Row{L"PROP", L"MSG_RESP_HTTP_CODE", L"-1"}), all[2]);
  EXPECT_EQ((Row{L"HEADER_RESP", L"H1", L"a"}), all[5]);
  EXPECT_EQ((Row{L"HEADER_RESP", L"H2", L"b"}), all[6]);
  // The unset codes have no line in the text, unlike in the rows.
  EXPECT_EQ(L"RespType: T\nRespHeader[0]: hName: H1, hValue: a\nRespHeader[1]: hName: H2, hValue: b\nRespData: body",
            response.toString());
}

}  // namespace
}  // namespace hvda::test
