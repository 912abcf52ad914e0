/*
 * Tests that hints keep their order through nesting and wrapping while the error keeps its
 * identity. They also check that hints print only on a terminal and redacted, that Docker output
 * is cut to its tail, and that typo suggestions stay conservative.
 */
#include "output/hint.h"

#include <gtest/gtest.h>

#include <sstream>

namespace krv::output {
namespace {

TEST(Hints, TravelWithTheErrorThroughWrappingAndKeepItsIdentity) {
  const base::Error cause("image build: Docker exited with status 17");
  // Two nested calls check that earlier hints come first and none is lost.
  const base::Error hinted = WithHints(WithHints(cause, {"first"}), {"second"});
  EXPECT_EQ(hinted.Message(), cause.Message());
  EXPECT_TRUE(hinted.Is(cause));
  const base::Error wrapped = base::Wrap("stack start", hinted);
  EXPECT_EQ(HintsOf(wrapped), (Hints{"first", "second"}));
  EXPECT_TRUE(HintsOf(cause).empty());
  // Attaching no hints must leave the message unchanged.
  EXPECT_EQ(WithHints(cause, {}).Message(), cause.Message());
}

TEST(Hints, PrintOnlyOnATerminalAndRedacted) {
  const Hints hints = {"Docker said: login failed password=hunter2", "uses s3cr3t-value"};
  std::ostringstream quiet;
  PrintHints(quiet, false, hints, {"s3cr3t-value"});
  EXPECT_EQ(quiet.str(), "");
  std::ostringstream shown;
  PrintHints(shown, true, hints, {"s3cr3t-value"});
  EXPECT_EQ(shown.str(),
            "hint: Docker said: login failed password=[REDACTED]\n"
            "hint: uses [REDACTED]\n");
}

TEST(Hints, DockerSaidKeepsTheLastThreeLines) {
  EXPECT_TRUE(DockerSaid("").empty());
  // Lines holding only white space count as empty, so no hint is made.
  EXPECT_TRUE(DockerSaid("\n \n").empty());
  // The CRLF ending is trimmed, the blank line is dropped, and "one" falls outside the last three.
  EXPECT_EQ(DockerSaid("one\ntwo\r\n\nthree\nfour\n"),
            (Hints{"Docker said: two / three / four"}));
}

TEST(Hints, ClosestWordSuggestsOnlyLikelyTypos) {
  const std::vector<std::string> words = {"status", "start", "stop", "setup", "backup"};
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {{"stauts", "status"}, {"statsu", "status"}, {"strat", "start"},
               {"backpu", "backup"}, {"xyz", ""},         {"st", ""},
               {"restart-everything", ""}};
  // "xyz" and "st" are too far from every candidate, and "restart-everything" is too long to be a
  // typo.
  for (const Case& c : cases) EXPECT_EQ(ClosestWord(c.typed, words), c.want) << c.typed;
}

}  // namespace
}  // namespace krv::output
