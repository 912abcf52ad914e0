/*
 * Checks the identity rules of Error: a sentinel survives Wrap, Errorf's %w and Join. Equal text
 * alone never matches. Join of one error returns that error, and a typed payload is found by As
 * through wrapping and joining.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace krv::base {
namespace {

struct ExitStatus {
  int code;
};

TEST(ErrorTest, SentinelIsRecognisedThroughWrappingAndJoining) {
  const Error sentinel("lock busy");
  // Errorf's %w makes sentinel a cause, and Wrap adds another node above, so Is has to descend two
  // levels.
  Error wrapped = Wrap("acquire", Errorf("outer: %w", sentinel));
  EXPECT_EQ(wrapped.Message(), "acquire: outer: lock busy");
  EXPECT_TRUE(wrapped.Is(sentinel));

  // Join puts the messages on separate lines and keeps both errors as causes, so the sentinel is
  // three levels down.
  Error joined = Join({Error("cleanup failed"), wrapped});
  EXPECT_EQ(joined.Message(), "cleanup failed\nacquire: outer: lock busy");
  EXPECT_TRUE(joined.Is(sentinel));
}

TEST(ErrorTest, EqualTextIsNotIdentity) {
  const Error a("unsafe file");
  const Error b("unsafe file");
  EXPECT_FALSE(a.Is(b));
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  // %v keeps only the text, not the chain.
  EXPECT_FALSE(Errorf("x: %v", a).Is(a));
}

TEST(ErrorTest, JoinOfOneIsThatError) {
  const Error a("only");
  EXPECT_TRUE(Join({a}).Is(a));
  EXPECT_EQ(Join({a}).Message(), "only");
}

TEST(ErrorTest, PayloadIsFoundThroughWrapping) {
  Error e = Error::WithPayload("exit status 3", ExitStatus{3});
  Error outer = Join({Error("other"), Wrap("run", e)});
  const ExitStatus* status = outer.As<ExitStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 3);
  // An error with no payload and no causes yields nullptr.
  EXPECT_EQ(Error("plain").As<ExitStatus>(), nullptr);
}

}  // namespace
}  // namespace krv::base
