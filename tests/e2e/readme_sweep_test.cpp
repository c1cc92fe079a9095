// The README's words on the outage sweep are the sweep's own: the runs the
// whole sweep plans, its hours with so many jobs on a machine of so many
// processors, and the part it gives as an example with the minutes that
// part takes, as the sweep's help (bench/outage_sweep/options.cpp) and
// scripts/outage-sweep tell them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace e2e {
namespace {

// A file of the source tree, its runs of blanks and line ends made one
// blank; of a shell script, the marks of its comment lines taken away first.
std::string flat_source(const std::string& path, bool script = false) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/" + path);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (script) text = std::regex_replace(text, std::regex("\n# ?"), "\n");
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The README's section that starts at `heading`, up to the next of its level.
std::string readme_section(const std::string& heading) {
  const std::string all = flat_source("README.md");
  const std::size_t from = all.find(heading + " ");
  if (from == std::string::npos) return "";
  return all.substr(from, all.find(" ## ", from + heading.size()) - from);
}

bool holds(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

TEST(ReadmeSweep, ItsFiguresAndItsExampleAreTheSweepsOwn) {
  const std::string readme = readme_section("## Build and test");
  const std::string help = flat_source("bench/outage_sweep/options.cpp");
  const std::string script = flat_source("scripts/outage-sweep", true);
  ASSERT_FALSE(help.empty()) << "the sweep's sources are not under " << KEL_SOURCE_DIR;
  ASSERT_FALSE(script.empty());
  std::smatch whole;
  ASSERT_TRUE(std::regex_search(readme, whole,
                                std::regex("The whole sweep plans some ([0-9]+) runs and takes about ([0-9.]+) hours "
                                           "with `--jobs ([0-9]+)` on an ([0-9]+)-processor machine")))
      << "the README gives no runs, hours, jobs and processors of the whole sweep:\n" << readme;
  const std::string runs = whole[1], hours = whole[2], jobs = whole[3], cpus = whole[4];
  EXPECT_TRUE(holds(help, "plans some " + runs + " runs and takes about " + hours + " hours with --jobs " + jobs +
                              " on the " + cpus + "-processor machine"))
      << "the sweep's help tells other figures than the README's " << runs << " runs, " << hours << " hours, "
      << jobs << " jobs, " << cpus << " processors";
  EXPECT_TRUE(holds(script, "about " + hours + " hours with --jobs " + jobs + " on an " + cpus + "-processor machine"))
      << "scripts/outage-sweep tells other figures than the README's";

  std::smatch part;
  ASSERT_TRUE(std::regex_search(readme, part,
                                std::regex("\\(some ([0-9.]+) minutes\\): scripts/outage-sweep --jobs ([0-9]+) "
                                           "((--[a-z-]+ [A-Za-z0-9,]+ ?)+)")))
      << "the README gives no part of the sweep with its minutes:\n" << readme;
  std::string options = part[3];
  while (!options.empty() && options.back() == ' ') options.pop_back();
  EXPECT_TRUE(holds(help, options + " (the move to the next disc cut at each of its commands, some " +
                              std::string(part[1]) + " minutes)"))
      << "the sweep's help gives other minutes for `" << options << "` than the README's " << part[1];
  EXPECT_TRUE(holds(script, "scripts/outage-sweep --jobs " + std::string(part[2]) + " " + options))
      << "scripts/outage-sweep gives no such example: " << options;
  EXPECT_TRUE(holds(readme, "the move to the next disc cut at each of its commands"))
      << "the README does not say what the part cuts";
  for (const char* option : {"--plan", "--help"})
    EXPECT_TRUE(holds(readme, std::string("scripts/outage-sweep ") + option) || holds(readme, std::string("`") + option))
        << option;
}

}  // namespace
}  // namespace e2e
