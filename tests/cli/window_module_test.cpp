// `pebblet call` runs without GTK or WebKit: the program links neither, and a live `pebblet call -`
// that has answered a command has none of them mapped. The window mode loads them from the window
// module beside the real program file, and says clearly when that module cannot be loaded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using test::Child;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Libraries that belong to the window only.
constexpr std::array<const char*, 4> kWindowLibraries = {"libgtk-3", "libwebkit2gtk",
                                                         "libjavascriptcoregtk", "libsoup-3"};

// The built module, and where it lies relative to the program's folder.
const fs::path kModule = WINDOW_MODULE;
const fs::path kModuleFromProgram = fs::relative(kModule, fs::path(test::kProgram).parent_path());

std::string run_and_read(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 4096> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
    out.append(chunk.data(), n);
  }
  return out;
}

void expect_no_window_library(const std::string& listing) {
  for (const char* lib : kWindowLibraries) EXPECT_THAT(listing, Not(HasSubstr(lib))) << lib;
}

class WindowModule : public ::testing::Test {
 protected:
  fs::path stderr_file() const { return tmp_.path() / "stderr.txt"; }

  test::TempDir tmp_;
  std::vector<std::string> env_ = test::isolated_env(tmp_.path());
};

TEST_F(WindowModule, TheProgramLinksNoWindowLibraryAndTheModuleDoes) {
  // ldd lists every library the loader would map, directly or through another library.
  const std::string program = run_and_read("ldd " + std::string(test::kProgram));
  ASSERT_THAT(program, HasSubstr("libglib-2.0"));  // the listing is real
  expect_no_window_library(program);
  const std::string module = run_and_read("ldd " + kModule.string());
  EXPECT_THAT(module, HasSubstr("libgtk-3"));
  EXPECT_THAT(module, HasSubstr("libwebkit2gtk"));
}

TEST_F(WindowModule, ALiveCallSessionHasNoWindowLibraryMapped) {
  Child child({"call", "-"}, env_, stderr_file());
  ASSERT_TRUE(child.write_all("{\"cmd\":\"get_config\"}\n"));
  const auto answer = child.read_line(30s);
  ASSERT_TRUE(answer) << test::read_file(stderr_file());
  EXPECT_TRUE(Json::parse(*answer).contains("ok")) << *answer;

  // Read while the process still runs, after it has answered: all it loads is mapped by now.
  const std::string maps = test::read_file("/proc/" + std::to_string(child.pid()) + "/maps");
  ASSERT_THAT(maps, HasSubstr("libglib-2.0"));
  expect_no_window_library(maps);

  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << test::read_file(stderr_file());
}

// The window mode of a copy of the program placed in `dir`, without a display: whatever the
// module loader says comes before any display check, which is the module's own.
struct Layout {
  const char* name;
  // Puts the program (and maybe a module) into `dir`; gives the program's path there.
  std::function<fs::path(const fs::path& dir)> place;
  // What standard error starts with; "%M" stands for the module path next to the real file.
  std::string expected_start;
};

TEST_F(WindowModule, WindowModeFindsTheModuleBesideTheRealProgramOrSaysWhyNot) {
  const Layout layouts[] = {
      {"copy without a module",
       [](const fs::path& dir) {
         fs::copy_file(test::kProgram, dir / "pebblet");
         return dir / "pebblet";
       },
       "pebblet: cannot load the window module %M: "},
      {"copy with a module that is no library",
       [](const fs::path& dir) {
         fs::copy_file(test::kProgram, dir / "pebblet");
         fs::create_directories((dir / kModuleFromProgram).parent_path());
         test::write_file(dir / kModuleFromProgram, "not a library");
         return dir / "pebblet";
       },
       "pebblet: cannot load the window module %M: "},
      // A link elsewhere runs the real file, whose module is found beside it and then reports
      // the missing display itself.
      {"symbolic link to the real program",
       [](const fs::path& dir) {
         fs::create_symlink(test::kProgram, dir / "pebblet");
         return dir / "pebblet";
       },
       "pebblet: no display available"},
  };
  std::vector<std::string> env;
  for (const auto& entry : env_) {
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
      env.push_back(entry);
    }
  }
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path dir = tmp_.path() / "install";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path program = layout.place(dir);
    std::string expected = layout.expected_start;
    if (auto at = expected.find("%M"); at != std::string::npos) {
      expected.replace(at, 2, (dir / kModuleFromProgram).lexically_normal().string());
    }
    Child child({}, env, stderr_file(), program.string());
    child.close_stdin();
    EXPECT_EQ(child.wait(), 1);
    const std::string err = test::read_file(stderr_file());
    EXPECT_THAT(err, StartsWith(expected));
    // One line, with the loader's own reason after the path.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_GT(err.size(), expected.size() + 1) << err;
  }
}

}  // namespace
}  // namespace pebblet
