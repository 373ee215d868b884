// The pack catalogue and each pack's status.
#include "plugins/capability_packs.hpp"

#include "fakes/fake_plugin.hpp"
#include "plugins/native_video.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;

// Checks the pack catalogue, then the status of each pack, first from plugin records built by hand
// and then from a real search over temporary directories. A catalogue row names a plugin and its
// required commands, capability_pack matches one row against a plugin list, and capability_packs
// finds the plugins itself and returns one status per row. The two name lists are the required
// commands in catalogue order, and they also serve as plugin output, as missing-command lists and
// as JSON text. Comparisons are of whole vectors, so reordering a name breaks them.
const std::vector<std::string> kFablet{"character-knockout", "reference-pack", "continuity-check", "shot-kit",
                                       "storyboard-repair", "edit-doctor", "actor-voice-kit", "location-plates",
                                       "style-lock", "delivery-prep", "build-set-proxy"};
const std::vector<std::string> kVfx{"roto", "matte-refine", "track-export", "key", "shot-qc", "inbetween",
                                    "turntable", "character-sheet", "pose-sequence", "motion-pass",
                                    "clean-plate", "set-extension", "restore", "depth-normal", "relight",
                                    "video-depth", "multiview-geometry", "image-to-3d", "multiview-image-to-3d"};

TEST(Catalogue, Rows) {
  const std::string source(plugin_package_source());
  EXPECT_TRUE(source.starts_with("https://") && source.ends_with(".git")) << source;
  const auto& rows = managed_capability_packs();
  // The loop below indexes want by the catalogue's size, so a different count has to stop the test
  // here before it reads past the array.
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* id;
    const char* plugin;
    const char* title;
    std::vector<std::string> required;
    bool installable;
  };
  const Want want[] = {
      {"fablet-tools", "ostrel-fablet-tools", "Fablet tools", kFablet, true},
      {"blender-sets", "ostrel-fablet-tools", "Blender sets", {"solve-set-lighting", "render-set-plate"}, true},
      {"ostrel-vfx-tools", "ostrel-vfx-tools", "VFX", kVfx, true},
      {"ostrel-subject-video", "ostrel-subject-video", "Subject video",
       {"preview_subject_masks", "prepare_subject_masks", "generate_subject_video"}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].plugin, want[i].plugin);
    EXPECT_EQ(rows[i].title, want[i].title);
    EXPECT_EQ(rows[i].required_commands, want[i].required);
    EXPECT_EQ(rows[i].installable, want[i].installable);
    if (want[i].installable) {
      // The subdirectory is the plugin's name and not the pack's id: the "blender-sets" row ends
      // in "packages/ostrel-fablet-tools".
      EXPECT_EQ(rows[i].install_source, "git+" + source + "@main#subdirectory=packages/" + want[i].plugin);
    } else {
      // A pack that cannot be installed has no source at all, as opposed to an empty string.
      EXPECT_EQ(rows[i].install_source, std::nullopt);
    }
  }
  EXPECT_EQ(rows[0].install_source, rows[1].install_source);  // one plugin, one source
  EXPECT_EQ(rows[2].description, "Roto, tracking, keying, cleanup, depth, relighting, geometry, and 3D reconstruction.");
  EXPECT_EQ(install_source_for("https://h/r.git", "p"), "git+https://h/r.git@main#subdirectory=packages/p");
}

TEST(Catalogue, IdsAreComparedExactly) {
  EXPECT_NE(find_managed_pack("blender-sets"), nullptr);
  // A difference in case, a trailing blank and an empty id all miss. The last one is the name of a
  // plugin behind two packs, which is not itself a pack id.
  for (const char* id : {"Blender-Sets", "blender-sets ", "", "ostrel-fablet-tools"}) EXPECT_EQ(find_managed_pack(id), nullptr) << id;
}

TEST(PackStatus, NothingInstalledIsTheExactList) {
  node_test::TempDir dir;
  PluginSearch search;
  // Both directories lie in the temporary directory and are never created, and fixed_dirs keeps
  // its empty default, so plugins on the machine running the test cannot change the result.
  search.env = env::Env::from({{"PATH", (dir / "empty").string()}, {"HOME", (dir / "home").string()}});
  auto packs = node_test::run_async(capability_packs(search));
  ASSERT_TRUE(packs);
  // The size is 1 only while s is still "[", so the first name gets no comma: a and b give
  // ["a","b"]. Names are not escaped, so they must hold no quote or backslash.
  auto quoted_list = [](const std::vector<std::string>& names) {
    std::string s = "[";
    for (const auto& n : names) s += (s.size() > 1 ? ",\"" : "\"") + n + "\"";
    return s + "]";
  };
  // Member order, spacing and null for an absent version are all part of the expected text. The
  // last pack is installed and ready although the search has no executable to find, and its
  // version is spelled out, so it has to follow the version that pack reports.
  const std::string want =
      R"([{"id":"fablet-tools","title":"Fablet tools","description":"Production prep, story, world, performance, )"
      R"(finishing, and deterministic USD set bundles.","version":null,"installed":false,"ready":false,)"
      R"("installable":true,"commands":[],"missingCommands":)" + quoted_list(kFablet) + "},"
      R"({"id":"blender-sets","title":"Blender sets","description":"Local lighting solves, editable .blend scenes, )"
      R"(and per-camera set plates.","version":null,"installed":false,"ready":false,"installable":true,)"
      R"("commands":[],"missingCommands":["solve-set-lighting","render-set-plate"]},)"
      R"({"id":"ostrel-vfx-tools","title":"VFX","description":"Roto, tracking, keying, cleanup, depth, relighting, )"
      R"(geometry, and 3D reconstruction.","version":null,"installed":false,"ready":false,"installable":true,)"
      R"("commands":[],"missingCommands":)" + quoted_list(kVfx) + "},"
      R"({"id":"ostrel-subject-video","title":"Subject video","description":"Native mask preparation and SCAIL-2 )"
      R"(motion transfer.","version":"0.2.24","installed":true,"ready":true,"installable":false,)"
      R"("commands":["preview_subject_masks","prepare_subject_masks","generate_subject_video"],"missingCommands":[]}])";
  EXPECT_EQ(write_capability_packs(*packs), want);
}

TEST(PackStatus, FromTheDiscoveredPlugins) {
  std::vector<std::string> fablet_without_blender = kFablet;
  // The extra name at index 2 is in no catalogue row. It shows that a pack reports the plugin's
  // own list, not just the part the row requires.
  fablet_without_blender.insert(fablet_without_blender.begin() + 2, "extra-command");
  // The first two records share a name on purpose. Only the second lists the set commands, so its
  // version 9.9 or its commands would show up if it were picked or merged in.
  const std::vector<PluginCapability> plugins{
      {"ostrel-fablet-tools", "3.1", "ostrel-fablet-tools", std::nullopt, fablet_without_blender, {}},
      {"ostrel-fablet-tools", "9.9", std::nullopt, std::nullopt, {"solve-set-lighting", "render-set-plate"}, {}},
      {"ostrel-vfx-tools", std::nullopt, std::nullopt, std::nullopt, {"key", "roto", "Relight"}, {}},
      native_video::capability(),
  };
  const auto& rows = managed_capability_packs();

  const CapabilityPack fablet = capability_pack(rows[0], plugins);
  EXPECT_TRUE(fablet.installed && fablet.ready);
  EXPECT_EQ(fablet.version, "3.1");
  EXPECT_EQ(fablet.commands, fablet_without_blender);  // every command, in the plugin's order
  EXPECT_TRUE(fablet.missing_commands.empty());

  // The first plugin of the name serves the pack, also when a later one would make it ready.
  const CapabilityPack blender = capability_pack(rows[1], plugins);
  // Installed needs only a plugin of the right name, while ready also needs the row's required
  // commands, so the two flags differ here.
  EXPECT_TRUE(blender.installed);
  EXPECT_FALSE(blender.ready);
  EXPECT_EQ(blender.missing_commands, (std::vector<std::string>{"solve-set-lighting", "render-set-plate"}));

  const CapabilityPack vfx = capability_pack(rows[2], plugins);
  EXPECT_TRUE(vfx.installed);
  EXPECT_FALSE(vfx.ready);
  EXPECT_EQ(vfx.version, std::nullopt);
  // Taking the two commands the plugin has from the 19 required ones leaves 17, still in catalogue
  // order, with "relight" among them.
  std::vector<std::string> missing = kVfx;
  std::erase(missing, "key");
  std::erase(missing, "roto");
  EXPECT_EQ(vfx.missing_commands, missing);  // catalogue order; "Relight" is not "relight"
  // The fragment checks the written form of an absent version and the two orders side by side:
  // commands as the plugin lists them, key before roto, and missing ones by catalogue, starting at
  // matte-refine because roto is present.
  const std::string written = json::write_object([&](json::ObjectWriter& o) { write_capability_pack(o, vfx); });
  EXPECT_NE(written.find(R"("version":null,"installed":true,"ready":false,"installable":true,)"
                         R"("commands":["key","roto","Relight"],"missingCommands":["matte-refine",)"),
            std::string::npos)
      << written;

  const CapabilityPack subject = capability_pack(rows[3], plugins);
  // Being ready does not depend on being installable.
  EXPECT_TRUE(subject.installed && subject.ready && !subject.installable);

  // With an empty plugin list even this pack is not installed. capability_pack judges only the
  // records it is handed and adds none of its own.
  const CapabilityPack none = capability_pack(rows[3], {});
  EXPECT_FALSE(none.installed || none.ready);
  EXPECT_EQ(none.version, std::nullopt);
  EXPECT_TRUE(none.commands.empty());
  EXPECT_EQ(none.missing_commands.size(), 3u);
}

TEST(PackStatus, FabletToolsWithoutBlenderThroughDiscovery) {
  node_test::TempDir dir;
  std::vector<std::string> commands = kFablet;
  commands.push_back("solve-set-lighting");
  commands.push_back("render-set-plate");
  // The manifest offers all 13 commands and the "blender" capability, while the health report says
  // the blender check failed. Discovery has to combine the two answers.
  node_test::FakePlugin fake(dir.path(), "fablet",
                             node_test::plugin_scenario(node_test::manifest_text({"ostrel-fablet-tools", commands, "1.0", {"blender"}}),
                                                        R"({"checks":[{"name":"blender","ok":false}]})"));
  // The file name matters, because a directory on PATH is searched for well-known plugin names
  // only.
  fake.install(dir / "bin" / "ostrel-fablet-tools");
  PluginSearch search;
  search.env = env::Env::from({{"PATH", (dir / "bin").string()}});
  auto packs = node_test::run_async(capability_packs(search));
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 4u);
  EXPECT_TRUE((*packs)[0].ready);
  // The two set commands were in the manifest but are withheld after the failed check, which
  // leaves the 11 that the first pack needs.
  EXPECT_EQ((*packs)[0].commands, kFablet);
  EXPECT_TRUE((*packs)[1].installed);
  EXPECT_FALSE((*packs)[1].ready);
  EXPECT_EQ((*packs)[1].missing_commands, (std::vector<std::string>{"solve-set-lighting", "render-set-plate"}));
  // Both packs are served by one plugin, so the second still shows its version while it is not
  // ready.
  EXPECT_EQ((*packs)[1].version, "1.0");
}

}  // namespace
}  // namespace node_lib::plugins
