// The room a host is told, through the real KelDriver over a one-disc
// cartridge of the README's recipe: the same requests give the same figures
// and the same refusals whatever the writer's pace (a second run answers
// every WRITE(10) late, so that the writer lands the packed session's
// buffers behind the requests), each answered file takes what the README
// says off FreeBlocks and adds it to UsedBlocks, a file refused before a
// Sync is refused after it, and the Sync and the unmount leave the volume
// closed.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kRecipeDisc = 0x88000;
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr std::uint64_t kUnit = 32;       // blocks of a recording unit on E1h and E2h
constexpr std::uint64_t kCloseFlush = 1024 + 64;  // the most a flush at a file's close is kept for
constexpr std::uint64_t kStripeParity = kMiB;
constexpr int kMaxFiles = 600;

struct RoomCase {
  const char* name;
  std::uint8_t type;
  bool packed;
  std::uint64_t size;  // 0: one file just under the room told, then a 6-byte one
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

struct Figures {
  std::uint64_t total = 0, free = 0, used = 0;
  bool operator==(const Figures&) const = default;
};

class RoomFigures : public Scenario, public ::testing::WithParamInterface<RoomCase> {
 protected:
  Figures figures() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    return {number(v, "TotalBlocks"), number(v, "FreeBlocks"), number(v, "UsedBlocks")};
  }

  static std::string line(const char* what, const Figures& f) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: total %llu free %llu used %llu", what,
                  static_cast<unsigned long long>(f.total), static_cast<unsigned long long>(f.free),
                  static_cast<unsigned long long>(f.used));
    return text;
  }

  // One Archive; its answer and the figures after it go to the trace. An
  // answered file takes its stated cost off FreeBlocks and adds it to
  // UsedBlocks (to within a stripe's parity and a unit: the figure is the
  // largest file the volume takes, parity counted); a refused one was too
  // large for the figure before it and costs nothing.
  bool archive(const std::string& name, std::uint64_t bytes, std::vector<std::string>* trace) {
    const Figures before = figures();
    std::string data(bytes, '\0');
    for (std::uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 31 + bytes + i / 4096) & 0xFF);
    const bool ok = archive_data(name, data, 7, 8).ok;
    const Figures after = figures();
    trace->push_back(line((name + (ok ? " answered" : " refused")).c_str(), after));
    if (!ok) {
      archived_.erase(name);
      EXPECT_GT(bytes, before.free * 2048) << name << " refused while the volume told " << line("", before);
      EXPECT_EQ(after, before) << name << ": a refusal cost the volume";
      return false;
    }
    const std::uint64_t cost = stated_cost(bytes);
    const std::uint64_t fell = before.free - std::min(before.free, after.free);
    const std::uint64_t flush = GetParam().packed ? 0 : kCloseFlush;
    EXPECT_LE(fell, cost + flush + kUnit) << name << ": " << line("before", before) << ", " << line("after", after);
    EXPECT_GE(fell + kStripeParity / 2048 + kUnit, std::min(cost, before.free))
        << name << ": " << line("before", before) << ", " << line("after", after);
    EXPECT_EQ(after.used + after.free, after.total) << name;
    EXPECT_LE(after.total, before.total) << name;
    return true;
  }

  // The fill: files of the row's size until one is refused (or one just
  // under the room told, then a 6-byte one), a Sync, the refused file again
  // and the unmount; with `check_volume` every answered file is restored
  // and udfinfo judges the volume. The trace of figures and answers.
  std::vector<std::string> fill(std::uint64_t write_delay_ms, bool check_volume) {
    const RoomCase& c = GetParam();
    ScenarioOptions o;
    o.medium_type = c.type;
    o.slots = 1;
    o.disc_blocks = kRecipeDisc;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", c.packed ? 1u : 0u}};
    start_checked();
    if (write_delay_ms) sim_->drive().add_fault(kelsim::delay_answer(write_delay_ms, 0x2A));
    std::vector<std::string> trace{line("start", figures())};
    std::string refused;
    std::uint64_t refused_size = 0;
    if (c.size == 0) {
      const std::uint64_t under = figures().free * 2048 - 4 * kKiB;
      EXPECT_TRUE(archive("/r/under", under, &trace));
      if (!archive("/r/small", 6, &trace)) refused = "/r/small", refused_size = 6;
    } else {
      for (int n = 0; n < kMaxFiles && refused.empty(); ++n) {
        const std::string name = "/r/f" + std::to_string(n);
        if (!archive(name, c.size, &trace)) refused = name, refused_size = c.size;
      }
    }
    const Figures before_sync = figures();
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    const Figures after_sync = figures();
    trace.push_back(line("after the Sync", after_sync));
    EXPECT_LE(after_sync.free, before_sync.free) << "a Sync gave room back";
    if (!refused.empty()) {
      EXPECT_FALSE(archive(refused, refused_size, &trace)) << refused << " taken after the Sync";
    } else {
      ADD_FAILURE() << "no file was refused";
    }
    sim_->drive().clear_faults();
    if (check_volume)
      for (const auto& [name, bytes] : archived_) expect_restores_as(name, 7, 8);
    unmount();
    if (check_volume) expect_udfinfo_on_written_slots({"integrity=closed"});
    engine_.reset();
    archived_.clear();
    return trace;
  }
};

TEST_P(RoomFigures, TheSameRequestsGiveTheSameFiguresAndEveryFileTakesItsStatedCost) {
  const std::vector<std::string> first = fill(0, true);
  const std::vector<std::string> late = fill(2, false);
  EXPECT_EQ(first, late) << "the figures moved with the writer's pace";
  const auto answered = std::count_if(first.begin(), first.end(),
                                      [](const std::string& l) { return l.find(" answered:") != std::string::npos; });
  std::printf("[ room ] %s: %s; %lld files answered; %s\n", GetParam().name, first.front().c_str(),
              static_cast<long long>(answered), first.back().c_str());
}

RoomCase Row(const char* name, std::uint8_t type, bool packed, std::uint64_t size) {
  return {name, type, packed, size};
}

INSTANTIATE_TEST_SUITE_P(
    Recipe, RoomFigures,
    ::testing::Values(Row("E1_Packed_6B", 0xE1, true, 6), Row("E1_Unpacked_6B", 0xE1, false, 6),
                      Row("E2_Packed_6B", 0xE2, true, 6), Row("E2_Unpacked_6B", 0xE2, false, 6),
                      Row("E1_Packed_64KiB", 0xE1, true, 64 * kKiB), Row("E1_Unpacked_64KiB", 0xE1, false, 64 * kKiB),
                      Row("E2_Packed_64KiB", 0xE2, true, 64 * kKiB), Row("E2_Unpacked_64KiB", 0xE2, false, 64 * kKiB),
                      Row("E1_Packed_1MiB", 0xE1, true, kMiB), Row("E1_Unpacked_1MiB", 0xE1, false, kMiB),
                      Row("E2_Packed_1MiB", 0xE2, true, kMiB), Row("E2_Unpacked_1MiB", 0xE2, false, kMiB),
                      Row("E1_Packed_4MiB", 0xE1, true, 4 * kMiB), Row("E1_Unpacked_4MiB", 0xE1, false, 4 * kMiB),
                      Row("E2_Packed_4MiB", 0xE2, true, 4 * kMiB), Row("E2_Unpacked_4MiB", 0xE2, false, 4 * kMiB),
                      Row("E1_Packed_JustUnder", 0xE1, true, 0), Row("E1_Unpacked_JustUnder", 0xE1, false, 0),
                      Row("E2_Packed_JustUnder", 0xE2, true, 0), Row("E2_Unpacked_JustUnder", 0xE2, false, 0)),
    [](const ::testing::TestParamInfo<RoomCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
