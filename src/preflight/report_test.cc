/*
 * Tests the check report. ok must survive warnings and deferred outcomes but not a merged error.
 * Both printed forms must match exact text, and the JSON form must decode back to the same checks.
 * The decoder must refuse malformed, extended or trailing input, and must never report ok over an
 * error check.
 */
#include "preflight/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace krv::preflight {
namespace {

TEST(Report, AddAndMergeKeepOkOnlyWithoutErrors) {
  Report a;
  a.Add("x", kWarning, "f", "act");
  a.Add("y", kDeferred, "f", "act");
  // Neither warning nor deferred clears ok.
  EXPECT_TRUE(a.ok);
  Report b;
  b.Add("z", kError, "g", "fix");
  a.Merge(b);
  // b's error carries over through Merge, because ok becomes the AND of both reports.
  EXPECT_FALSE(a.ok);
  ASSERT_EQ(a.checks.size(), 3u);
  // The merged check comes after a's two checks.
  EXPECT_EQ(a.checks[2].id, "z");
}

TEST(Report, PrintsTextLinesOrOneCompactJSONObject) {
  Report report;
  report.Add("docker-compose", kError, "host", "Install Docker Compose v2.24 or newer.");
  std::ostringstream text;
  WritePreflight(text, report, false);
  EXPECT_EQ(text.str(), "error [docker-compose] host: Install Docker Compose v2.24 or newer.\n");
  std::ostringstream json;
  WritePreflight(json, report, true);
  // The exact bytes fix both the member order and the compact form with its single trailing line
  // feed.
  EXPECT_EQ(json.str(),
            R"({"schema_version":1,"ok":false,"checks":[{"id":"docker-compose","outcome":"error",)"
            R"("field":"host","action":"Install Docker Compose v2.24 or newer."}]})"
            "\n");
  base::Result<Report> back = DecodeReport(json.str());
  ASSERT_TRUE(back);
  // Round trip: the decoded checks equal the checks that were added, field by field.
  EXPECT_EQ(back->checks, report.checks);
  EXPECT_FALSE(back->ok);
}

TEST(DecodeReport, RefusesWhatIsNotAReport) {
  // Each entry breaks one rule: empty text, an array, schema 2, a string ok, missing checks, an
  // extra member, an unknown outcome, a check without action, and trailing text.
  const char* refused[] = {
      "",
      "[]",
      R"({"schema_version":2,"ok":true,"checks":[]})",
      R"({"schema_version":1,"ok":"yes","checks":[]})",
      R"({"schema_version":1,"ok":true})",
      R"({"schema_version":1,"ok":true,"checks":[],"extra":1})",
      R"({"schema_version":1,"ok":true,"checks":[{"id":"a","outcome":"fine","field":"f","action":"x"}]})",
      R"({"schema_version":1,"ok":true,"checks":[{"id":"a","outcome":"passed","field":"f"}]})",
      R"({"schema_version":1,"ok":true,"checks":[]} trailing)",
  };
  for (const char* text : refused) EXPECT_FALSE(DecodeReport(text)) << text;
  // An error outcome is never reported as ok.
  base::Result<Report> lying = DecodeReport(
      R"({"schema_version":1,"ok":true,"checks":[{"id":"db","outcome":"error","field":"f","action":"x"}]})");
  ASSERT_TRUE(lying);
  EXPECT_FALSE(lying->ok);
}

}  // namespace
}  // namespace krv::preflight
