#include "Sonavek/Shared/Download/HubSession.hpp"

#include "Platform/Core/Error.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include <gmock/gmock.h>

namespace sonavek {
namespace {

namespace net = platform::net;
using testsupport::FakeHub;

const std::string sessionRepo = "Quellmark/session-repo";

class HubSessionTest : public testkit::HubTest {
 protected:
  net::Url fileUrl(const std::string& path) {
    // Builds the hub's download URL for a file of the repo on main.
    return *net::Url::parse(hub.baseUrl() + "/" + sessionRepo + "/resolve/main/" + path);
  }
};

TEST_F(HubSessionTest, RedirectToANonWebSchemeIsRefused) {
  // A hub (or anyone between it and us) must not be able to point a request
  // at a local file or another protocol.
  const auto secret = root / "secret.txt";
  // The file really exists, so following the redirect would succeed and the failure message would
  // show its contents.
  writeFile(secret, "local secret");
  hub.script(sessionRepo, "a.bin", {FakeHub::Reply::redirect("file://" + secret.string())});
  try {
    const auto response = ModelHub::fetchWithAuth(fileUrl("a.bin"));
    FAIL() << "followed the redirect, body: " << response.bodyText();
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.domain(), platform::domain::url);
    EXPECT_EQ(e.code(), platform::urlcode::unsupportedURL);
  }
}

TEST_F(HubSessionTest, RedirectToAnotherWebAddressIsFollowed) {
  // A second hub on its own address holds the file; getting "mirrored" back proves the redirect
  // was followed.
  FakeHub mirror;
  mirror.addFile(sessionRepo, "a.bin", "mirrored", "\"m\"");
  hub.script(sessionRepo, "a.bin", {FakeHub::Reply::redirect(mirror.baseUrl() + "/" + sessionRepo + "/resolve/main/a.bin")});
  const auto response = ModelHub::fetchWithAuth(fileUrl("a.bin"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.bodyText(), "mirrored");
}

}  // namespace
}  // namespace sonavek
