// The README's words on the outage sweep against the sweep itself: the runs
// it gives its example part are the runs the built sweep plans for those
// options (--plan runs the baselines and no fault), and the script's --help
// lists the sweep's options and verdicts with nothing built.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The README's section that starts at `heading`, up to the next of its
// level, its runs of blanks and line ends made one blank.
std::string readme_section(const std::string& heading) {
  const std::string all =
      std::regex_replace(file_text(std::string(KEL_SOURCE_DIR) + "/README.md"), std::regex("\\s+"), " ");
  const std::size_t from = all.find(heading + " ");
  if (from == std::string::npos) return "";
  return all.substr(from, all.find(" ## ", from + heading.size()) - from);
}

// The standard output and error of a shell command line, and its exit
// status (-1 when it could not run).
std::string output_of(const std::string& command, int* status) {
  std::string out;
  *status = -1;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(ReadmeSweep, TheExamplePartPlansTheRunsTheReadmeGives) {
  const std::string sweep = std::string(KEL_BINARY_DIR) + "/bench/outage_sweep/outage_sweep";
  if (!fs::exists(sweep)) GTEST_SKIP() << "the sweep is not built here (KEL_BUILD_BENCH off): " << sweep;
  const std::string readme = readme_section("## Build and test");
  std::smatch part;
  ASSERT_TRUE(std::regex_search(readme, part,
                                std::regex("the move to the next disc cut at each of its commands, ([0-9]+) runs, "
                                           "[^:]*: scripts/outage-sweep ((--[a-z-]+ [A-Za-z0-9,]+ ?)+)")))
      << "the README gives no part of the sweep with its runs:\n" << readme;
  std::string options = part[2];
  while (!options.empty() && options.back() == ' ') options.pop_back();
  int status = 0;
  const std::string plan = output_of(sweep + " --plan " + options, &status);
  ASSERT_EQ(status, 0) << plan;
  std::smatch planned;
  ASSERT_TRUE(std::regex_search(plan, planned, std::regex("reckoned from the baselines' times \\(([0-9]+) runs\\)\n")))
      << plan;
  EXPECT_EQ(planned[1].str(), part[1].str())
      << "the sweep plans " << planned[1] << " runs for `" << options << "`, the README says " << part[1] << "\n"
      << plan;
}

// A copy of the script and of the sweep's help beside it, nothing built:
// --help prints the script's own lines, then the sweep's help whole.
TEST(ReadmeSweep, TheScriptsHelpListsTheOptionsAndVerdictsWithNothingBuilt) {
  const fs::path tree = fs::temp_directory_path() / ("outage-sweep-help-" + std::to_string(::getpid()));
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "bench/outage_sweep");
  const fs::path source(KEL_SOURCE_DIR);
  const auto over = fs::copy_options::overwrite_existing;
  fs::copy_file(source / "scripts/outage-sweep", tree / "scripts/outage-sweep", over);
  fs::copy_file(source / "bench/outage_sweep/help.txt", tree / "bench/outage_sweep/help.txt", over);
  int status = 0;
  const std::string out = output_of("bash " + (tree / "scripts/outage-sweep").string() + " --help", &status);
  const bool built = fs::exists(tree / "build-release");
  fs::remove_all(tree);
  EXPECT_EQ(status, 0) << out;
  const std::string help = file_text((source / "bench/outage_sweep/help.txt").string());
  ASSERT_FALSE(help.empty());
  EXPECT_NE(out.find("\n  --jobs N "), std::string::npos) << "the script's own option is not told\n" << out;
  EXPECT_TRUE(out.size() >= help.size() && out.compare(out.size() - help.size(), help.size(), help) == 0)
      << "the sweep's help is not the end of the output:\n" << out;
  EXPECT_FALSE(built) << "--help made the build folder";
}

}  // namespace
}  // namespace e2e
