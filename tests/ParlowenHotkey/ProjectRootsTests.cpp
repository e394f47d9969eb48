/*
 * Tests how the program picks its project root, data root and private working folder from folders
 * on disk, a pointer file in the bundle resources, environment variables and an executable path. A
 * folder counts as a project root only if it holds pyproject.toml plus one of two markers, and
 * every search path is checked with that rule. The resolveRoots cases trace the order the sources
 * are tried in, and show which data root follows from each outcome. Tree builds a throwaway folder
 * tree per test and removes it afterwards. bundleAt and MapEnvironment supply the bundle and the
 * variables each case needs.
 */
#include "ParlowenHotkey/ProjectRoots.hpp"
#include "Platform/AppFakes/FakeShell.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace parlowen;
using platform::app::MapEnvironment;
using platform::app::fake::FakeBundle;

namespace {

/// A fresh folder tree under the suite's temporary folder.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "roots-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of the writable buffer in place and creates the
    // folder, so each Tree gets a root of its own.
    root_ = fs::path(mkdtemp(pattern.data()));
  }
  ~Tree() {
    std::error_code ec;
    // Owner rights are added back first so remove_all can enter the root even if a test narrowed
    // them; errors go to ec so the destructor never throws.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path dir(const std::string& relative) const {
    // Creates any missing parents, and an existing folder is left as it is, so tests can call dir
    // on a path that is already there.
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  fs::path file(const std::string& relative, const std::string& text = "") const {
    fs::create_directories((root_ / relative).parent_path());
    // Binary mode writes the text byte for byte, and an existing file is truncated. The temporary
    // stream closes at the end of the statement, so the file is complete when file returns.
    std::ofstream(root_ / relative, std::ios::binary) << text;
    return root_ / relative;
  }
  /// A valid project root at `relative` marked by the application manifest
  /// or by the command-line module.
  fs::path project(const std::string& relative, bool byManifest = true) const {
    file(relative + "/pyproject.toml");
    // Both files are written empty; only their presence is tested.
    file(relative + (byManifest ? "/native/ParlowenHotkey/CMakeLists.txt" : "/src/parlowen/cli.py"));
    return root_ / relative;
  }

 private:
  fs::path root_;
};

// The default executable sits under /nonexistent, so the executable's folder adds nothing to the
// upward search unless a test passes a real path.
FakeBundle bundleAt(const fs::path& resources, const fs::path& executable = "/nonexistent/bin/ParlowenHotkey") {
  FakeBundle bundle;
  bundle.resources = resources;
  bundle.executable = executable;
  return bundle;
}

}  // namespace

TEST(ProjectRoots, ValidationNeedsPyprojectAndOneOfTheTwoMarkers) {
  Tree t;
  const fs::path byManifest = t.project("a", true);
  const fs::path byCli = t.project("b", false);
  // Folder c has only pyproject.toml and d has only the marker, so neither passes; e shows the
  // marker may be a folder.
  t.file("c/pyproject.toml");
  t.file("d/native/ParlowenHotkey/CMakeLists.txt");
  t.file("e/pyproject.toml");
  t.dir("e/native/ParlowenHotkey/CMakeLists.txt");  // a folder at the marker's path counts too

  EXPECT_EQ(validatedProjectRoot(byManifest, "/"), byManifest);
  EXPECT_EQ(validatedProjectRoot(byCli, "/"), byCli);
  EXPECT_EQ(validatedProjectRoot(t.root() / "c", "/"), std::nullopt);
  EXPECT_EQ(validatedProjectRoot(t.root() / "d", "/"), std::nullopt);
  EXPECT_EQ(validatedProjectRoot(t.root() / "e", "/"), t.root() / "e");
  // Standardized: dot segments and a trailing slash go, relative paths are
  // taken from the working directory.
  EXPECT_EQ(validatedProjectRoot(t.root() / "x/../a/./", "/"), byManifest);
  // The second argument is the working directory a relative path is read from: "a" against
  // t.root() gives the same root as case a.
  EXPECT_EQ(validatedProjectRoot("a", t.root()), byManifest);
}

// The pointer file's text is trimmed and then resolved: an absolute path is used as it is, and a
// relative one is taken from the resources folder. The result must still pass project-root
// validation.
TEST(ProjectRoots, PointerFileNamesTheRoot) {
  Tree t;
  const fs::path project = t.project("checkout");
  const fs::path inside = t.project("App/Resources/runtime");
  const fs::path resources = t.root() / "App/Resources";
  struct Case {
    const char* label;
    std::optional<std::string> text;  // none: no pointer file
    std::optional<fs::path> expected;
  } cases[] = {
      {"absolute", project.string() + "\n", project},
      {"relative to the resources", std::string("  runtime\n"), inside},
      {"relative with dot-dot", std::string("../../checkout"), project},
      {"blank", std::string(" \n\t "), std::nullopt},
      {"empty", std::string(""), std::nullopt},
      {"no pointer file", std::nullopt, std::nullopt},
      {"names a folder without markers", (t.root() / "App").string(), std::nullopt},
      {"not UTF-8", std::string("\xff\xfe/tmp"), std::nullopt},
      {"missing folder", std::string("/definitely/not/here"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Removed before each case so a pointer written for an earlier case cannot leak into a case
    // that expects none.
    fs::remove(resources / projectRootPointerFile);
    if (c.text) t.file("App/Resources/parlowen-root.txt", *c.text);
    EXPECT_EQ(bundledProjectRoot(resources), c.expected) << c.label;
  }
  // A huge or irregular pointer file is no pointer.
  t.file("App/Resources/parlowen-root.txt", project.string() + std::string(70000, ' '));
  EXPECT_EQ(bundledProjectRoot(resources), std::nullopt);
  fs::remove(resources / projectRootPointerFile);
  t.dir("App/Resources/parlowen-root.txt");
  EXPECT_EQ(bundledProjectRoot(resources), std::nullopt);
  EXPECT_EQ(bundledProjectRoot(""), std::nullopt);
}

TEST(ProjectRoots, UpwardSearchTestsTenFoldersPerStartPoint) {
  Tree t;
  const fs::path project = t.project("p");
  std::string nine = "p";
  // Builds p/d0/…/d8. From d8, the folders tested are d8 down to d0 (nine) and then p as the
  // tenth, so p is found. From d9 one level lower, p would be the eleventh and is not reached.
  for (int i = 0; i < 9; ++i) nine += "/d" + std::to_string(i);
  const fs::path nineDown = t.dir(nine);            // markers 9 folders up: found
  const fs::path tenDown = t.dir(nine + "/d9");     // markers 10 folders up: not found from here
  const fs::path other = t.project("q");
  const fs::path otherBin = t.dir("q/bin");

  EXPECT_EQ(findProjectRoot({nineDown}), project);
  EXPECT_EQ(findProjectRoot({tenDown}), std::nullopt);
  // The executable's folder is tried next.
  EXPECT_EQ(findProjectRoot({tenDown, otherBin}), other);
  // The first start point wins when both find one.
  EXPECT_EQ(findProjectRoot({nineDown, otherBin}), project);
  // Walking off the top of the file system ends the search.
  EXPECT_EQ(findProjectRoot({"/"}), std::nullopt);
}

TEST(ProjectRoots, InsideTheResourcesIsAPathPrefixTest) {
  struct Case {
    fs::path folder;
    fs::path resources;
    bool expected;
  } cases[] = {
      {"/App/Resources", "/App/Resources", true},      {"/App/Resources/runtime", "/App/Resources", true},
      {"/App/Resources2/runtime", "/App/Resources", false}, {"/App", "/App/Resources", false},
      {"/App/Resources/x/../runtime/", "/App/Resources/", true}, {"/App/Resources", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPackagedRuntimeRoot(c.folder, c.resources), c.expected) << c.folder;
}

// PARLOWEN_APP_DATA_ROOT, when not blank, is returned exactly as written, spaces included. A blank
// one still counts as set, so PARLOWEN_LOG_ROOT is not read and the choice falls to the project
// root or the packaged location. The packaged location is XDG_DATA_HOME, or HOME/.local/share when
// it is unset or relative, plus the folder for the name.
TEST(ProjectRoots, DataRootVariablesAndFallbacks) {
  const fs::path project = "/work/project";
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    bool bundled;
    bool workingDirectoryOnly;
    fs::path expected;
  } cases[] = {
      {"data root variable", {{"PARLOWEN_APP_DATA_ROOT", " /data "}, {"PARLOWEN_LOG_ROOT", "/logs"}}, true, false,
       " /data "},
      {"log root when the data root is unset", {{"PARLOWEN_LOG_ROOT", "/logs"}}, false, false, "/logs"},
      {"blank data root hides the log root", {{"PARLOWEN_APP_DATA_ROOT", " \n"}, {"PARLOWEN_LOG_ROOT", "/logs"}},
       false, false, project},
      {"blank data root, packaged", {{"PARLOWEN_APP_DATA_ROOT", ""}, {"XDG_DATA_HOME", "/xdg"}}, true, false,
       "/xdg/Parlowen Local"},
      {"working copy", {}, false, false, project},
      {"packaged", {{"XDG_DATA_HOME", "/xdg"}}, true, false, "/xdg/Parlowen Local"},
      {"packaged, no XDG_DATA_HOME", {{"HOME", "/home/u"}}, true, false, "/home/u/.local/share/Parlowen Local"},
      {"packaged, relative XDG_DATA_HOME is ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}}, true, false,
       "/home/u/.local/share/Parlowen Local"},
      {"nothing found: never the working directory", {{"XDG_DATA_HOME", "/xdg"}}, false, true, "/xdg/Parlowen Local"},
  };
  for (const auto& c : cases) {
    // Each case gets its own environment, so no variable carries over between cases.
    const MapEnvironment env(c.env);
    EXPECT_EQ(resolvedAppDataRoot(project, c.bundled, env, "Parlowen", c.workingDirectoryOnly), c.expected)
        << c.label;
  }
  const MapEnvironment xdg(std::map<std::string, std::string>{{"XDG_DATA_HOME", "/xdg"}});
  EXPECT_EQ(resolvedAppDataRoot(project, true, xdg, "Morvanta"), "/xdg/Morvanta");
  // "Morvanta" is used as the folder name as it stands, while "Morvanta " with a trailing space
  // falls back to "Parlowen Local", the same folder the name "Parlowen" gives.
  EXPECT_EQ(resolvedAppDataRoot(project, true, xdg, "Morvanta "), "/xdg/Parlowen Local");
}

// A valid PARLOWEN_ROOT wins. Otherwise the pointer file is followed, then the upward search from
// the working directory, and last the working directory itself, left unvalidated. The data root is
// the project root, except for a runtime packaged inside the resources or a failed search, which
// both use the XDG support folder. An override that names the working directory counts as
// validated even without markers.
TEST(ProjectRoots, ResolutionOrderOfTheInitialiser) {
  Tree t;
  const fs::path overrideRoot = t.project("override");
  const fs::path checkout = t.project("checkout");
  const fs::path resources = t.dir("App/Resources");
  const fs::path packaged = t.project("App/Resources/runtime");
  const fs::path plainCwd = t.dir("plain/cwd");
  const fs::path searchedCwd = t.dir("checkout/sub/dir");
  const MapEnvironment base(std::map<std::string, std::string>{{"XDG_DATA_HOME", (t.root() / "xdg").string()}});
  const fs::path support = t.root() / "xdg/Parlowen Local";

  struct Case {
    const char* label;
    std::optional<std::string> pointer;
    std::optional<std::string> parlowenRoot;
    fs::path cwd;
    fs::path projectRoot;
    fs::path dataRoot;
    bool bundled;
    bool validated = true;  // its own programs may be run
  } cases[] = {
      {"valid override wins", packaged.string(), overrideRoot.string(), plainCwd, overrideRoot, overrideRoot, false},
      {"invalid override falls back to the bundle, but not bundled", packaged.string(),
       (t.root() / "plain").string(), plainCwd, packaged, packaged, false},
      {"packaged runtime inside the resources", std::string("runtime"), std::nullopt, plainCwd, packaged, support,
       true},
      {"pointer to a checkout outside the bundle", checkout.string(), std::nullopt, plainCwd, checkout, checkout,
       false},
      {"upward search from the working directory", std::nullopt, std::nullopt, searchedCwd, checkout, checkout,
       false},
      {"nothing found: working directory, data under XDG", std::nullopt, std::nullopt, plainCwd, plainCwd, support,
       false, false},
      {"invalid override and nothing else", std::nullopt, std::string("/nowhere"), plainCwd, plainCwd, support, false,
       false},
      {"an override naming the working directory without markers", std::nullopt, plainCwd.string() + "/", plainCwd,
       plainCwd, support, false, true},
      {"a relative override naming it", std::nullopt, std::string("."), plainCwd, plainCwd, support, false, true},
  };
  for (const auto& c : cases) {
    fs::remove(resources / projectRootPointerFile);
    if (c.pointer) t.file("App/Resources/parlowen-root.txt", *c.pointer);
    // A copy of base, so the PARLOWEN_ROOT set for one case is gone in the next.
    MapEnvironment env = base;
    if (c.parlowenRoot) env.set("PARLOWEN_ROOT", *c.parlowenRoot);
    const auto bundle = bundleAt(resources);
    const ResolvedRoots roots = resolveRoots(env, bundle, c.cwd, "Parlowen");
    EXPECT_EQ(roots.projectRoot, c.projectRoot) << c.label;
    EXPECT_EQ(roots.appDataRoot, c.dataRoot) << c.label;
    EXPECT_EQ(roots.usesBundledRuntime, c.bundled) << c.label;
    EXPECT_EQ(roots.projectRootValidated, c.validated) << c.label;
  }

  // The executable's folder is searched after the working directory.
  fs::remove(resources / projectRootPointerFile);
  const auto bundle = bundleAt(resources, checkout / "build/bin/ParlowenHotkey");
  t.dir("checkout/build/bin");
  // plainCwd and its parents carry no markers, so checkout can only come from the folder of the
  // executable path passed in.
  EXPECT_EQ(resolveRoots(base, bundle, plainCwd, "Parlowen").projectRoot, checkout);
}

TEST(ProjectRoots, PhraseFixFilesShippedCopyFirstAndOnceWhenTheRootsMeet) {
  // The project's copy comes first and the data root's second. When the two roots normalise to the
  // same folder, as "/x/../p/" does to "/p", the path is listed once.
  EXPECT_EQ(phraseFixConfigPaths("/p", "/d"),
            (std::vector<fs::path>{"/p/config/phrase_fixes.json", "/d/config/phrase_fixes.json"}));
  EXPECT_EQ(phraseFixConfigPaths("/p", "/p"), (std::vector<fs::path>{"/p/config/phrase_fixes.json"}));
  EXPECT_EQ(phraseFixConfigPaths("/p", "/x/../p/"), (std::vector<fs::path>{"/p/config/phrase_fixes.json"}));
}

// XDG_RUNTIME_DIR is tried before TMPDIR, and the folder ParlowenLocal is created under it with
// mode 0700. An existing folder is reused only if it is a real folder with exactly those rights.
TEST(ProjectRoots, PrivateWorkingFolderIsOursAndClosedToOthers) {
  Tree t;
  const fs::path runtime = t.dir("run");
  const fs::path tmp = t.dir("tmp");
  MapEnvironment env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", tmp.string()}});

  const auto made = privateWorkingFolder(env);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, runtime / "ParlowenLocal");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits: read, write and execute for the owner, nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(privateWorkingFolder(env), made);  // an existing, private one is reused

  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(privateWorkingFolder(env), tmp / "ParlowenLocal");

  // Wider rights, a symbolic link or a file in its place are refused.
  ::chmod((tmp / "ParlowenLocal").c_str(), 0755);
  EXPECT_EQ(privateWorkingFolder(env), std::nullopt);
  fs::remove_all(tmp / "ParlowenLocal");
  // The link points to the private 0700 folder made above, so the refusal is for the link itself,
  // not its target's rights.
  fs::create_directory_symlink(runtime / "ParlowenLocal", tmp / "ParlowenLocal");
  EXPECT_EQ(privateWorkingFolder(env), std::nullopt);
  fs::remove(tmp / "ParlowenLocal");
  t.file("tmp/ParlowenLocal", "x");
  EXPECT_EQ(privateWorkingFolder(env), std::nullopt);
}
