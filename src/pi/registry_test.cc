// The registry client against an HTTPS server on loopback whose certificate
// is made here; nothing leaves the machine.
#include "pi/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "netcheck/testing/https_server.h"

namespace krv::pi {
namespace {

using netcheck::testing::Response;

// The test server with the settings that point the client at it.
class Server : public netcheck::testing::HttpsServer {
 public:
  using HttpsServer::HttpsServer;
  RegistrySettings Settings() const {
    RegistrySettings s;
    s.BaseURL = "https://127.0.0.1:" + std::to_string(port());
    s.RegistryHost = "127.0.0.1";
    s.TrustRootsFile = ca_file().string();
    return s;
  }
};

const std::string kPackage = "@earendil-works/pi-coding-agent";

base::Result<std::string> Lookup(const RegistrySettings& settings) {
  return NewNPMRegistryClient(settings)->LatestStable(base::Context::Background(), kPackage);
}

TEST(PiRegistry, FindsTheNewestStableReleaseOverHTTPS) {
  Server server([](const std::string&) {
    return Response(200, R"({"name":"x","versions":{"1.9.0":{},"1.10.0":{"a":[1]},"1.10.0-rc.1":{}}})");
  });
  auto latest = Lookup(server.Settings());
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "1.10.0");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The scoped name is one path segment: its slash travels percent-encoded.
  std::string line = requests[0].substr(0, requests[0].find("\r\n"));
  for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(line, "get /@earendil-works%2fpi-coding-agent http/1.1");
  EXPECT_NE(requests[0].find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(RegistrySettings{}.Timeout, std::chrono::seconds(10));
  EXPECT_EQ(RegistrySettings{}.MaxBodyBytes, 5u * 1024 * 1024);
}

TEST(PiRegistry, RefusalsAndBadAnswers) {
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {Response(302, "", "Location: https://user:secret@elsewhere.example/x\r\n"),
       "query Pi registry: Pi registry redirect to https://elsewhere.example/x is not allowed"},
      {Response(404, "{}"), "Pi package was not found in the registry"},
      {Response(500, "{}"), "Pi registry returned HTTP 500"},
      {Response(200, std::string(5 * 1024 * 1024 + 1, ' ')), "Pi registry response is too large"},
      {Response(200, R"({"versions":{"1.0.0":{}}} {})"), "Pi registry response is invalid"},
      {Response(200, std::string(200000, '[')), "Pi registry response is invalid"},
      {Response(200, R"({"versions":{"01.2.3":{}}})"), "Pi registry response contains an invalid semantic version key"},
      {Response(200, R"({"versions":{}})"), "Pi registry contains no stable semantic version"},
  };
  for (const Case& c : cases) {
    Server server([&](const std::string&) { return c.answer; });
    auto latest = Lookup(server.Settings());
    ASSERT_FALSE(latest) << c.message;
    EXPECT_EQ(latest.error().Message(), c.message);
    EXPECT_EQ(server.Requests().size(), 1u) << c.message;
  }
}

TEST(PiRegistry, EndpointTrustAndDeadline) {
  Server server([](const std::string&) { return std::string("STALL"); });
  RegistrySettings settings = server.Settings();
  settings.Timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto stalled = Lookup(settings);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Message().rfind("query Pi registry: ", 0), 0u) << stalled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  for (auto [base_url, host] : {std::pair{"http://127.0.0.1:1", "127.0.0.1"},
                                std::pair{"https://127.0.0.2:1", "127.0.0.1"},
                                std::pair{"https://u:p@127.0.0.1:1", "127.0.0.1"}}) {
    RegistrySettings s = settings;
    s.BaseURL = base_url;
    s.RegistryHost = host;
    EXPECT_EQ(Lookup(s).error().Message(), "Pi registry endpoint is not an authoritative HTTPS URL") << base_url;
  }
  EXPECT_EQ(NewNPMRegistryClient(settings)->LatestStable(base::Context::Background(), "Bad/Name").error().Message(),
            "Pi package name is invalid");
}

TEST(PiRegistry, UntrustedCertificateIsRefused) {
  Server server([](const std::string&) { return Response(200, R"({"versions":{"1.0.0":{}}})"); });
  RegistrySettings settings = server.Settings();
  settings.TrustRootsFile = "/dev/null";
  auto latest = Lookup(settings);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message().rfind("query Pi registry: ", 0), 0u);
}

}  // namespace
}  // namespace krv::pi
