// Where plugins are looked for, which executable a name resolves to, and the records plugins print.
#include "plugins/discovery.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace node_lib::plugins {
namespace {

namespace fs = std::filesystem;
using node_test::write_text;

// Follows plugin lookup from the places searched to the records plugins print. The fixture builds
// a PluginSearch from a private set of variables and a temporary directory, and the tests go
// through registry entries, search directories and then the choice of one executable by override
// variable, candidate or bare name. The manifest and doctor tests work on plain text and start no
// program. make_file creates the parent directories and returns its argument, so that a path can
// be created and used as the expected value in one step.
fs::path make_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_text(p, "#!/bin/sh\n");
  return p;
}

// Gives each test its own directory, a stand-alone node program and a registry path. The member
// initialisers use dir_, which is ready because the base class is constructed first.
class Candidates : public node_test::TempDirTest {
 protected:
  // The search sees only the variables passed in, and fixed_dirs stays empty unless a test sets
  // it, so the machine's own plugins stay out. The node's path is stored in resolved form, so
  // links to it can be recognised.
  PluginSearch search(std::map<std::string, std::string, std::less<>> vars) const {
    PluginSearch s;
    s.env = env::Env::from(std::move(vars));
    s.self = fs::canonical(self_);
    return s;
  }
  void registry(std::string_view text) const { write_text(registry_, text); }
  std::string registry_file() const { return registry_.string(); }

  fs::path self_ = make_file(dir_ / "node" / "bin" / "node-program");
  // Only the path is set here. The file does not exist until a test calls registry().
  fs::path registry_ = dir_ / "registry.json";
};

TEST_F(Candidates, RegistryEntriesAreFiltered) {
  const fs::path good = make_file(dir_ / "reg" / "my-plugin");
  const fs::path same_name = make_file(dir_ / "other" / "my-plugin");
  const fs::path named_like_node = make_file(dir_ / "reg" / "ostrel-node");
  fs::create_directories(dir_ / "reg" / "a-directory");
  fs::create_symlink(self_, dir_ / "reg" / "link-to-node");
  const fs::path linked = make_file(dir_ / "real" / "linked-plugin");
  fs::create_symlink(linked, dir_ / "reg" / "linked-plugin");
  // Order matters for the pair named "my-plugin": the first one listed is kept and the later one
  // dropped, although they are different files.
  const std::string entries[] = {
      "relative/my-plugin",                               // relative
      (dir_ / "reg" / "a-directory").string(),            // a directory
      (dir_ / "reg" / "missing").string(),                // missing
      self_.string(),                                     // the node itself
      (dir_ / "reg" / "link-to-node").string(),           // the node through a link
      named_like_node.string(),                           // the node's file name
      good.string(),                                      // kept
      same_name.string(),                                 // a second "my-plugin"
      (dir_ / "reg" / "linked-plugin").string(),          // a link to a file: kept as given
  };
  std::string text = R"({"other":[1,2],"executables":[)";
  // The text ends in "[" only before the first entry, which decides between a plain quote and a
  // comma with a quote. Paths go in unescaped.
  for (const auto& e : entries) text += (text.back() == '[' ? "\"" : ",\"") + e + "\"";
  registry(text + "]}");

  const auto found = executable_candidates(search({{std::string(kRegistryVariable), registry_file()}}));
  // Two of the nine entries remain, in registry order. The linked plugin appears under the link's
  // path and not under its target in "real".
  EXPECT_EQ(found, (std::vector<fs::path>{good, dir_ / "reg" / "linked-plugin"}));
}

TEST_F(Candidates, UnreadableRegistriesGiveNoEntries) {
  // The listed plugin exists on disk, so an empty result below can come only from the registry
  // text being refused.
  const fs::path plugin = make_file(dir_ / "reg" / "my-plugin");
  const std::string listed = "[\"" + plugin.string() + "\"]";
  const std::string cases[] = {
      "",
      "not json",
      R"({"executables":)" + listed + R"(,"executables":)" + listed + "}",  // a key given twice
      R"({"executables":null})",
      R"({"executables":[1])",
      R"({"executables":)" + listed + "} trailing",
      R"([")" + plugin.string() + "\"]",
  };
  // A registry that cannot be read as expected counts as empty and raises no error. That holds for
  // the whole text: a second "executables" key or trailing words discard an otherwise good list.
  for (const auto& text : cases) {
    registry(text);
    EXPECT_TRUE(executable_candidates(search({{std::string(kRegistryVariable), registry_file()}})).empty()) << text;
  }
  // The same list in a well-formed object is accepted, which shows that the refusals above were
  // not caused by the plugin itself.
  registry(R"({"executables":)" + listed + "}");
  EXPECT_EQ(executable_candidates(search({{std::string(kRegistryVariable), registry_file()}})),
            std::vector<fs::path>{plugin});
  EXPECT_TRUE(executable_candidates(search({{std::string(kRegistryVariable), (dir_ / "none.json").string()}})).empty());
}

TEST_F(Candidates, RegistryLocation) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<fs::path> want;
  };
  // The variable's value is used as it stands, including the leading blank and a relative path. An
  // empty value counts as unset and falls back to HOME, and without a usable HOME there is no
  // registry path.
  const Case cases[] = {
      {{{"OSTREL_NODE_PLUGIN_REGISTRY", " rel/reg.json"}, {"HOME", "/home/u"}}, fs::path(" rel/reg.json")},
      {{{"OSTREL_NODE_PLUGIN_REGISTRY", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.config/ostrel/node-plugins.json")},
      {{{"HOME", "/home/u"}}, fs::path("/home/u/.config/ostrel/node-plugins.json")},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_path(env::Env::from(c.vars)), c.want);
}

TEST_F(Candidates, HomeRegistryIsRead) {
  const fs::path plugin = make_file(dir_ / "reg" / "my-plugin");
  write_text(make_file(dir_ / "home" / ".config" / "ostrel" / "node-plugins.json"),
             R"({"executables":[")" + plugin.string() + "\"]}");
  // No registry variable is set, so the plugin can be found only through the default file below
  // HOME.
  EXPECT_EQ(executable_candidates(search({{"HOME", (dir_ / "home").string()}})), std::vector<fs::path>{plugin});
}

TEST_F(Candidates, SearchDirectoriesInOrder) {
  PluginSearch s = search({{"PATH", "/a:/b::/c"}, {"HOME", "/h"}});
  s.fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  // PATH comes first, then the two directories below HOME, then the fixed ones. The "::" yields an
  // empty element, which is kept in third place.
  EXPECT_EQ(search_directories(s), (std::vector<fs::path>{"/a", "/b", "", "/c", "/h/.local/bin", "/h/bin",
                                                          "/opt/homebrew/bin", "/usr/local/bin"}));
  // Repeated directories are not merged at this stage. Candidates are made unique later, by file
  // name.
  EXPECT_EQ(search_directories(search({{"PATH", "/a:/a"}})), (std::vector<fs::path>{"/a", "/a"}));
  EXPECT_TRUE(search_directories(search({})).empty());
  EXPECT_EQ(PluginSearch::standard().fixed_dirs, (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST_F(Candidates, WellKnownNamesInDirectories) {
  const fs::path p1 = dir_ / "p1";
  const fs::path p2 = dir_ / "p2";
  const fs::path home = dir_ / "home";
  const fs::path fixed = dir_ / "fixed";
  // In a searched directory only well-known names count, so this tool is passed over, whereas a
  // registry may list a file of another name such as "my-plugin".
  make_file(p1 / "unrelated-tool");
  fs::create_directories(p1 / "ostrel-fablet-tools");  // a directory, not a plugin
  const fs::path vfx_first = make_file(p2 / "ostrel-vfx-tools");
  make_file(home / ".local" / "bin" / "ostrel-vfx-tools");  // hidden by p2's copy
  const fs::path fablet_target = make_file(dir_ / "venv" / "fablet");
  fs::create_directories(home / "bin");
  fs::create_symlink(fablet_target, home / "bin" / "ostrel-fablet-tools");  // a link to a file counts
  make_file(fixed / "ostrel-fablet-tools");                                   // hidden by HOME/bin's
  // This directory is in neither PATH, HOME nor fixed_dirs, so its copy must not turn up in the
  // result.
  make_file(dir_ / "cwd-like" / "ostrel-vfx-tools");

  // The search has to get past a directory that does not exist and an empty element before it
  // reaches p1 and p2.
  PluginSearch s = search({{"PATH", (dir_ / "no-such").string() + "::" + p1.string() + ":" + p2.string()},
                           {"HOME", home.string()}});
  s.fixed_dirs = {fixed};
  // One path per name is returned. The link in HOME/bin is reported as the link and not as the
  // file in "venv".
  EXPECT_EQ(executable_candidates(s), (std::vector<fs::path>{vfx_first, home / "bin" / "ostrel-fablet-tools"}));
}

TEST_F(Candidates, RegistryHidesSearchPathCopiesAndTheNodeIsNeverACandidate) {
  const fs::path listed = make_file(dir_ / "reg" / "ostrel-vfx-tools");
  const fs::path on_path = make_file(dir_ / "p" / "ostrel-vfx-tools");
  registry(R"({"executables":[")" + listed.string() + "\"]}");
  // Both copies exist and share a file name. The registry is consulted before PATH, so its copy
  // takes the name.
  EXPECT_EQ(executable_candidates(search({{std::string(kRegistryVariable), registry_file()},
                                          {"PATH", (dir_ / "p").string()}})),
            std::vector<fs::path>{listed});

  // The node installed under a well-known name on the search path.
  PluginSearch s = search({{"PATH", (dir_ / "p").string()}});
  // The file has a plugin's well-known name but is now the running node, so it is left out because
  // of its path and not its name.
  s.self = fs::canonical(on_path);
  EXPECT_TRUE(executable_candidates(s).empty());
  // Without a known node path the same file is a candidate again, which shows that the comparison
  // with self is what removed it.
  s.self.reset();
  EXPECT_EQ(executable_candidates(s), std::vector<fs::path>{on_path});
}

TEST(PluginSelf, StandardSearchKnowsTheRunningProgram) {
  // The link is resolved before comparing, so self has to hold the program's real path.
  EXPECT_EQ(PluginSearch::standard().self, fs::canonical("/proc/self/exe"));
}

TEST(OverrideVariable, Names) {
  // Letters become upper case, "-" becomes "_" and "_BIN" is added: "Mixed-Case_9" gives
  // MIXED_CASE_9_BIN. An empty name leaves just the suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"ostrel-vfx-tools", "OSTREL_VFX_TOOLS_BIN"},
      {"ostrel-fablet-tools", "OSTREL_FABLET_TOOLS_BIN"},
      {"pipx", "PIPX_BIN"},
      {"Mixed-Case_9", "MIXED_CASE_9_BIN"},
      {"", "_BIN"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(override_variable(name), want);
}

// Reuses the fixture's helpers under a separate suite name. The tests of Candidates are not run
// again for it.
class Resolve : public Candidates {};

TEST_F(Resolve, OverrideVariableTrimmedAndNotExamined) {
  const fs::path on_path = make_file(dir_ / "p" / "ostrel-vfx-tools");
  struct Case {
    std::optional<std::string> value;
    PluginBinary want;
  };
  // Blanks around the value are trimmed, Unicode ones included, while the blank inside "/x y/vfx"
  // stays. The path need not exist. A value that is blank or not valid UTF-8 is ignored, and the
  // copy on PATH is used.
  const Case cases[] = {
      {" \t/no/such/vfx \n", {"/no/such/vfx", BinarySource::override_variable}},
      {"\u3000/x y/vfx\u00a0", {"/x y/vfx", BinarySource::override_variable}},
      {"bare-vfx", {"bare-vfx", BinarySource::override_variable}},
      {"   ", {on_path, BinarySource::candidate}},
      {"", {on_path, BinarySource::candidate}},
      {std::string("/bad\xff/vfx"), {on_path, BinarySource::candidate}},
      {std::nullopt, {on_path, BinarySource::candidate}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars{{"PATH", (dir_ / "p").string()}};
    // A missing value leaves the variable unset, which is a separate case from setting it to an
    // empty string.
    if (c.value) vars["OSTREL_VFX_TOOLS_BIN"] = *c.value;
    EXPECT_EQ(resolve_plugin_binary(search(vars), "ostrel-vfx-tools"), c.want) << c.value.value_or("<unset>");
  }
}

TEST_F(Resolve, CandidatesByExactFileNameElseTheBareName) {
  const fs::path pipx = make_file(dir_ / "reg" / "pipx");
  registry(R"({"executables":[")" + pipx.string() + "\"]}");
  const auto s = search({{std::string(kRegistryVariable), registry_file()}});
  EXPECT_EQ(resolve_plugin_binary(s, "pipx"), (PluginBinary{pipx, BinarySource::candidate}));
  // The file name must match in case too. With no match the requested name is returned unchanged
  // and marked as a bare name.
  EXPECT_EQ(resolve_plugin_binary(s, "PIPX"), (PluginBinary{"PIPX", BinarySource::bare_name}));
  EXPECT_EQ(resolve_plugin_binary(s, "no-such-plugin"), (PluginBinary{"no-such-plugin", BinarySource::bare_name}));
  // A variable no environment can hold is never looked up.
  const auto odd = search({{"A=B_BIN", "/x"}});
  EXPECT_EQ(resolve_plugin_binary(odd, "a=b"), (PluginBinary{"a=b", BinarySource::bare_name}));
}

TEST(Manifest, Reading) {
  struct Case {
    const char* text;
    bool readable;
  };
  // The text must be exactly one JSON object with a name that is not blank. Unknown members are
  // skipped whatever their type, even inside a command, but a known member of the wrong type or
  // given twice refuses the whole manifest. A null version is accepted, null commands are not.
  const Case cases[] = {
      {R"({"name":"p"})", true},
      {R"( {"name":"p","version":null,"extra":{"x":[1]},"commands":[{"name":"a","help":1}]} )", true},
      {R"({"name":"p","name":"q"})", false},
      {R"({"name":"p","commands":[],"commands":[]})", false},
      {R"({"version":"1"})", false},
      {R"({"name":1})", false},
      {R"({"name":"p","version":1})", false},
      {R"({"name":"p","commands":null})", false},
      {R"({"name":"p","commands":["a"]})", false},
      {R"({"name":"p","commands":[{"title":"a"}]})", false},
      {R"({"name":"p","capabilities":[1]})", false},
      {R"({"name":"  \t "})", false},
      {R"({"name":""})", false},
      {R"({"name":"p"} {"name":"q"})", false},
      {R"(log line
{"name":"p"})", false},
      {"", false},
      {R"(["p"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_in(c.text).has_value(), c.readable) << c.text;
}

TEST(Manifest, Capability) {
  auto manifest = manifest_in(
      R"({"name":" p ","version":"1.2","description":"d","commands":[{"name":"b"},{"name":""},{"name":"b"}],)"
      R"("capabilities":["x","","x"]})");
  ASSERT_TRUE(manifest);
  const PluginCapability c = capability_from(*manifest, "/usr/local/bin/ostrel-vfx-tools");
  // Values are carried over unchanged: the blanks around the name, the empty command and the
  // repeated one all stay. With no executable in the manifest, the file name of the path is used.
  EXPECT_EQ(c, (PluginCapability{" p ", "1.2", "ostrel-vfx-tools", "d", {"b", "", "b"}, {"x", "", "x"}}));

  auto named = manifest_in(R"({"name":"p","executable":"/full/path/tool"})");
  ASSERT_TRUE(named);
  // An executable given by the manifest takes precedence over the path and is kept in full, not
  // cut to its file name.
  EXPECT_EQ(capability_from(*named, "/usr/local/bin/ostrel-vfx-tools").executable, "/full/path/tool");
  EXPECT_EQ(capability_from(*named, "/x/y").version, std::nullopt);

  auto plain = manifest_in(R"({"name":"p"})");
  ASSERT_TRUE(plain);
  // A file name that is not valid UTF-8 cannot be reported as text, so the field stays empty.
  EXPECT_EQ(capability_from(*plain, "/x/bad\xff-name").executable, std::nullopt);
  EXPECT_EQ(capability_from(*plain, "relative-tool").executable, "relative-tool");
}

TEST(Doctor, BlenderCheck) {
  struct Case {
    const char* text;
    bool passes;
  };
  // The first check named exactly "blender" decides: false followed by true fails, and true
  // followed by false passes. A missing check, an "ok" that is absent or not a boolean, and text
  // that is not one whole JSON value all count as failed.
  const Case cases[] = {
      {R"({"checks":[{"name":"blender","ok":true}]})", true},
      {R"({"checks":[{"name":"python","ok":false},{"name":"blender","ok":true,"path":"/b"}]})", true},
      {R"({"checks":[{"name":"blender","ok":false},{"name":"blender","ok":true}]})", false},
      {R"({"checks":[{"name":"blender","ok":true},{"name":"blender","ok":false}]})", true},
      {R"({"checks":[{"name":"blender","ok":false}]})", false},
      {R"({"checks":[{"name":"Blender","ok":true}]})", false},
      {R"({"checks":[]})", false},
      {R"({})", false},
      {R"({"checks":[{"name":"blender"}]})", false},
      {R"({"checks":[{"name":"blender","ok":"true"}]})", false},
      {R"({"checks":[{"name":"blender","ok":true}]} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blender_check_passes(c.text), c.passes) << c.text;
}

TEST(Doctor, WithheldCommands) {
  PluginCapability c{"ostrel-fablet-tools", "1", "x", std::nullopt,
                     {"shot-kit", "render-set-plate", "solve-set-lighting", "render-set-plate", "style-lock"},
                     {"blender", "usd", "blender", "Blender"}};
  EXPECT_TRUE(needs_health_check(c));
  // The record is changed in place. Both copies of render-set-plate go, so five commands become
  // two in their old order, and the capability "Blender" stays because names are compared exactly.
  withhold_blender(c);
  EXPECT_EQ(c.commands, (std::vector<std::string>{"shot-kit", "style-lock"}));
  EXPECT_EQ(c.capabilities, (std::vector<std::string>{"usd", "Blender"}));
  EXPECT_FALSE(needs_health_check(PluginCapability{"ostrel-fablet-tools ", {}, {}, {}, {}, {}}));
  EXPECT_FALSE(needs_health_check(PluginCapability{"ostrel-vfx-tools", {}, {}, {}, {}, {}}));
}

}  // namespace
}  // namespace node_lib::plugins
