/*
 * Checks how a reference string resolves against one fixed base URL, what port each scheme
 * implies, and how origins compare. Each parameterised case pairs a reference with its expected
 * resolved string, or with nullopt where resolution must fail.
 */
#include "Platform/Net/UrlReference.hpp"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

struct ReferenceCase {
  std::string reference;
  std::optional<std::string> resolved;
};

class ResolveReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ResolveReferenceTest, ResolvesAgainstTheBase) {
  // The base has a non-default port, a query and a fragment, so each case shows which of these
  // survive. "d.bin" replaces the last segment "c", giving /a/b/d.bin, while "?cursor=2" keeps the
  // path /a/b/c and loses the fragment.
  const Url base = *Url::parse("https://hub.example:8443/a/b/c?x=1#frag");
  const auto url = resolveReference(base, GetParam().reference);
  // Comparing presence first makes a failed resolution report cleanly instead of reaching the
  // dereference below.
  ASSERT_EQ(url.has_value(), GetParam().resolved.has_value()) << GetParam().reference;
  if (url) {
    EXPECT_EQ(url->string(), *GetParam().resolved) << GetParam().reference;
  }
}

INSTANTIATE_TEST_SUITE_P(
    References, ResolveReferenceTest,
    ::testing::Values(ReferenceCase{"https://cdn.example/f.bin", "https://cdn.example/f.bin"},
                      ReferenceCase{"/root/f.bin", "https://hub.example:8443/root/f.bin"},
                      ReferenceCase{"//cdn.example/f.bin", "https://cdn.example/f.bin"},
                      ReferenceCase{"d.bin", "https://hub.example:8443/a/b/d.bin"},
                      ReferenceCase{"../up.bin", "https://hub.example:8443/a/up.bin"},
                      ReferenceCase{"?cursor=2", "https://hub.example:8443/a/b/c?cursor=2"}));

TEST(UrlReferenceTest, EffectivePortIsTheNamedOrTheSchemeDefault) {
  EXPECT_EQ(effectivePort(*Url::parse("http://h/x")), 80);
  EXPECT_EQ(effectivePort(*Url::parse("HTTPS://h/x")), 443);
  EXPECT_EQ(effectivePort(*Url::parse("https://h:8443/x")), 8443);
  EXPECT_EQ(effectivePort(*Url::parse("ftp://h/x")), std::nullopt);
}

TEST(UrlReferenceTest, SameOriginComparesSchemeHostAndPort) {
  const Url hub = *Url::parse("https://Hub.Example/api");
  // Host letter case is ignored, and an explicit 443 equals the https default, so both sides have
  // https, hub.example and 443.
  EXPECT_TRUE(sameOrigin(hub, *Url::parse("https://hub.example:443/other?q")));
  EXPECT_TRUE(sameOrigin(hub, *Url::parse("HTTPS://HUB.EXAMPLE/")));
  EXPECT_FALSE(sameOrigin(hub, *Url::parse("http://hub.example/api")));
  EXPECT_FALSE(sameOrigin(hub, *Url::parse("https://hub.example:8443/api")));
  // A host that merely begins with the other host's name is a different origin.
  EXPECT_FALSE(sameOrigin(hub, *Url::parse("https://hub.example.evil/api")));
  EXPECT_FALSE(sameOrigin(hub, Url()));
}

}  // namespace
}  // namespace platform::net
