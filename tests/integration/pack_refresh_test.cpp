// The page's install command: the installation, then the relay's inventory refresh (a fake relay on
// 127.0.0.1), then a fresh list of packs.
#include "plugins/pack_install.hpp"

#include "fakes/fake_account_service.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_plugin.hpp"
#include "fakes/loopback_http_server.hpp"
#include "testing/async_result.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace node_lib::plugins {
namespace {

using node_test::LoopbackHttpServer;
using node_test::ServerReply;

// Goes into the fake plugin's manifest next to its id and version 2.1. The success cases expect
// the pack to come back ready with this list.
const std::vector<std::string> kVfx{"roto", "matte-refine", "track-export", "key", "shot-qc", "inbetween",
                                    "turntable", "character-sheet", "pose-sequence", "motion-pass",
                                    "clean-plate", "set-extension", "restore", "depth-normal", "relight",
                                    "video-depth", "multiview-geometry", "image-to-3d", "multiview-image-to-3d"};

// Runs the install command against fakes only: a plugin executable, pipx, the account service and
// a relay, with everything on disk kept under the temporary directory.
class PackRefresh : public node_test::TempDirTest {
 protected:
  PackRefresh() {
    node_test::write_fresh_sign_in(dir_ / "config");
    // The padding is deliberate. Requests are expected at /api/fleet/nodes/dev-7/refresh, so the
    // id has to be trimmed before it goes into the path.
    node_test::write_text(dir_ / "config" / "device-id", " dev-7\n");
    plugin_.install(dir_ / "bin" / "ostrel-vfx-tools");
    pipx_.install(dir_ / "tools" / "pipx");
  }

  // PATH holds only the temporary bin directory, so a lookup through this environment finds the
  // fake plugin and not one installed on the machine. The runtime is pinned to a path this fixture
  // never creates.
  PackSetup setup() const {
    PluginSearch search;
    search.env = env::Env::from({{"PATH", (dir_ / "bin").string()}, {"PIPX_BIN", (dir_ / "tools" / "pipx").string()}});
    return PackSetup{std::move(search), runtime::Runtime::pinned(dir_ / "no-runtime")};
  }

  // The address is given as ws with the path /agent, while the requests are expected as plain HTTP
  // under /api/fleet on the same port, so the command has to derive the second from the first.
  relay_http::RelayAccess relay_access() const {
    return relay_http::RelayAccess{platform::ConfigDir::at(dir_ / "config"),
                                   "ws://127.0.0.1:" + std::to_string(relay_.port()) + "/agent", account_.service(), {}};
  }

  Result<std::vector<CapabilityPack>> install(const std::string& id) {
    return node_test::run_result(install_and_refresh(setup(), relay_access(), id));
  }

  node_test::FakeAccountService account_;
  LoopbackHttpServer relay_;
  node_test::FakePlugin plugin_{dir_ / "state", "vfx",
                                node_test::plugin_scenario(node_test::manifest_text({"ostrel-vfx-tools", kVfx, "2.1", {}}))};
  node_test::FakePlugin pipx_{dir_ / "state", "pipx", R"({"default":{"exit":0}})"};
};

TEST_F(PackRefresh, RefreshStatuses) {
  struct Case {
    unsigned status;
    std::string error;  // empty: the packs come back
  };
  // The 2xx statuses and 409 count as a finished refresh. The others fail with a text saying that
  // the installation itself went through.
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {409, ""},
      {500, "Capability installed, but Relay inventory refresh failed (500 Internal Server Error)"},
      {404, "Capability installed, but Relay inventory refresh failed (404 Not Found)"},
      {401, "Capability installed, but Relay inventory refresh failed (401 Unauthorized)"},
  };
  // One reply per case, used up in order. This lines up with the loop below only while each
  // install sends exactly one refresh request.
  std::vector<ServerReply> replies;
  for (const auto& c : cases) replies.push_back(ServerReply::text(c.status, "{}"));
  relay_.on("/api/fleet/nodes/dev-7/refresh", node_test::scripted(replies));
  for (const auto& c : cases) {
    auto packs = install("ostrel-vfx-tools");
    if (c.error.empty()) {
      ASSERT_TRUE(packs) << c.status << ": " << packs.error().message();
      ASSERT_EQ(packs->size(), 4u);
      EXPECT_EQ((*packs)[2].id, "ostrel-vfx-tools");
      EXPECT_TRUE((*packs)[2].ready);
      EXPECT_EQ((*packs)[2].version, "2.1");
    } else {
      ASSERT_FALSE(packs) << c.status;
      EXPECT_EQ(packs.error().message(), c.error);
    }
  }
  const auto requests = relay_.requests();
  // Seven cases must give seven requests, so a failed refresh is not retried.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/fleet/nodes/dev-7/refresh");
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_EQ(r.body_size, 0u);
  }
}

TEST_F(PackRefresh, FailedInstallationAsksNoRelay) {
  relay_.on("/api/fleet/nodes/dev-7/refresh", node_test::scripted({ServerReply::text(200, "")}));
  // VFX is the name the repair message below uses for this pack, but it is not accepted as an id.
  auto unknown = install("VFX");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown managed capability pack: VFX");
  EXPECT_EQ(unknown.error().cause(), nullptr);

  // From here pipx exits with 1, so the installation fails and its stderr text ends up after the
  // error's prefix.
  pipx_.set_scenario(R"({"default":{"exit":1,"stderr":"pipx: no such environment"}})");
  auto failed = install("ostrel-vfx-tools");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to repair VFX: pipx: no such environment");
  // Covers both attempts: the refresh is reached only after a successful installation.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(PackRefresh, RelayRequestErrorsAreReturned) {
  // Removing the saved sign-in leaves the installation able to succeed, so the error comes from
  // preparing the relay request. It is returned as it stands, without the prefix used for refused
  // statuses.
  std::filesystem::remove(dir_ / "config" / "auth.json");
  auto signed_out = install("ostrel-vfx-tools");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "sign in with pellmark first");
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace node_lib::plugins
