// The bridge's checks on the bytes of one connection, without a server: the
// status of each step, and no answer for a request that ends early.
#include <gtest/gtest.h>

#include <string>

#include "ombrel/mcp_bridge.hpp"
#include "support/bridge_fixture.hpp"

namespace {

// The secret handed to bridge_request_status in every case. It must equal the literal in the
// secret header built in the test, or each case that expects to get past the secret check would
// turn into 401.
constexpr const char *kSecret = "s3cr3t";
// An execute body whose tool_name is text and whose arguments is an object, so it passes the
// record check once type and secret are right.
constexpr const char *kCall = R"({"tool_name":"t","arguments":{}})";

// Request line and headers, then Host, then Content-Length only for a non-empty body, then the
// blank line and the body. An empty body gets no length header, so the case that sets its own
// Content-Length of 2097153 sends one length and no body bytes.
std::string request(const std::string &head_lines, const std::string &body) {
  std::string out = head_lines + "Host: 127.0.0.1\r\n";
  if (!body.empty()) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

TEST(BridgeRequestStatus, EachCheckInTurn) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string secret = "x-mcp-bridge-secret: s3cr3t\r\n";
  const std::string execute = "POST /mcp/execute HTTP/1.1\r\n";
  struct Case {
    std::string bytes;
    int status;
  };
  // Status 0 means no answer: the bytes end inside the head, or before the 50 announced body bytes
  // arrive. In the chunked case, hex 1c is 28, the length of the second piece, and the two pieces
  // join into a body whose arguments is 1 and which still gets 200.
  const Case cases[] = {
      {request("GET /mcp/tools HTTP/1.1\r\n" + secret, ""), 200},
      {request("GET /mcp/tools HTTP/1.1\r\n", ""), 401},
      {request("GET /nowhere HTTP/1.1\r\n", ""), 404},
      {request("GET /askuser HTTP/1.1\r\n", ""), 405},
      {request(execute + secret, kCall), 415},
      {request(execute + json + secret + "Content-Length: 2097153\r\n", ""),
       413},
      {request(execute + json + secret, R"({"tool_name":)"), 400},
      {request(execute + json + secret, R"({"tool_name":5,"arguments":{}})"),
       422},
      {request(execute + json, kCall), 401},
      // One value more than the reader builds: refused before the secret.
      {request(execute + json, R"({"tool_name":"t","arguments":)" +
                                   testing_support::bridge::list_of_zeros(
                                       ombrel::kBridgeBodyValueLimit - 4) +
                                   "}"),
       413},
      {request(execute + json + "x-mcp-bridge-secret: s3cr3x\r\n", kCall), 401},
      {request(execute + json + secret, kCall), 200},
      {execute + json + secret + "Transfer-Encoding: chunked\r\n\r\n" +
           "3\r\n{\"t\r\n1c\r\nool_name\":\"t\",\"arguments\":1}\r\n0\r\n\r\n",
       200},
      {"NOT HTTP\r\n\r\n", 400},
      {"GET /mcp/tools HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {execute + json + secret + "Content-Length: 50\r\n\r\n{", 0},
      {"POST /mcp/exe", 0},
      {"", 0},
  };
  // Each case is judged on its bytes alone. On failure the bytes are printed.
  for (const auto &c : cases) {
    EXPECT_EQ(ombrel::bridge_request_status(c.bytes, kSecret), c.status)
        << c.bytes;
  }
}

} // namespace
