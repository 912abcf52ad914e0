/*
 * Unit tests for ParseURL: one test parses well-formed URLs and checks each field it fills; the
 * other feeds malformed strings that must each fail.
 */
#include "config/url.h"

#include <gtest/gtest.h>

namespace krv::config {
namespace {

TEST(ParseURL, SplitsComponents) {
  auto url = ParseURL("HTTPS://user:pw@Example.com:8443/v1/api?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Scheme, "https");
  EXPECT_TRUE(url->HasUserInfo);
  EXPECT_EQ(url->Username, "user");
  EXPECT_TRUE(url->HasPassword);
  EXPECT_EQ(url->Host, "Example.com:8443");
  EXPECT_EQ(url->Hostname, "Example.com");
  EXPECT_EQ(url->Port, "8443");
  EXPECT_EQ(url->Path, "/v1/api");
  EXPECT_TRUE(url->HasQuery);
  EXPECT_EQ(url->RawQuery, "x=1");
  EXPECT_TRUE(url->HasFragment);
  EXPECT_EQ(url->Fragment, "top");

  // "git" carries no ":", so there is a user name but no password, and the brackets are stripped
  // from the host name.
  auto ssh = ParseURL("ssh://git@[::1]:22/org/repo.git");
  ASSERT_TRUE(ssh.has_value());
  EXPECT_EQ(ssh->Hostname, "::1");
  EXPECT_EQ(ssh->Port, "22");
  EXPECT_TRUE(ssh->HasUserInfo);
  EXPECT_FALSE(ssh->HasPassword);
  EXPECT_EQ(ssh->Username, "git");

  // Empty query and fragment markers still count as present.
  auto markers = ParseURL("http://host/?#");
  ASSERT_TRUE(markers.has_value());
  EXPECT_TRUE(markers->HasQuery);
  EXPECT_TRUE(markers->HasFragment);

  auto bare = ParseURL("http://host");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Path, "");
  EXPECT_FALSE(bare->HasUserInfo || bare->HasQuery || bare->HasFragment);

  // An empty host name is accepted, since the host-name check passes on empty text.
  auto no_host = ParseURL("http://:8080/v1");
  ASSERT_TRUE(no_host.has_value());
  EXPECT_EQ(no_host->Hostname, "");
  EXPECT_EQ(no_host->Port, "8080");

  auto opaque = ParseURL("mailto:someone");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->Opaque, "someone");
  EXPECT_EQ(opaque->Hostname, "");
}

// The cases hit different checks: "host:1:2" fails on the second colon in the port,
// "ex%41mple.com" on the host-name character set, and "#%4" on the truncated escape in the
// fragment.
TEST(ParseURL, RefusesMalformedInput) {
  for (const char* text : {
           "",
           "host/path",                // no scheme
           "git@host:org/repo",        // scp form is not a URL
           "1http://host",             // scheme must start with a letter
           "ht tp://host",
           "http://ho st/",
           "http://host/a b",
           "http://host/\x01",
           "http://host:port/",
           "http://host:70000/",
           "http://host:1:2/",
           "http://[::1/",
           "http://[zz]/",
           "http://ex%41mple.com/",   // escapes in host names are not accepted
           "http://host/%zz",
           "http://host/#%4",
           "http://us er@host/",
       }) {
    EXPECT_FALSE(ParseURL(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace krv::config
