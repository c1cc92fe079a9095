// The "Error" messages a host reads, through the real KelDriver, on the
// roads a user meets: the host service stopped between Archives, within an
// Archive's fragments, before a Sync and before an unmount (and the new
// engine's Check after the failed unmount); the engine killed between
// requests and within a Sync (and the new engine's Check); a cartridge of
// two discs whose writes go on to the second disc and whose Restores change
// disc; and the demo's session on E1h and E2h, one and two discs, packed
// writing on and off; a drive fault that write-protects the volume (a
// medium error, or the host service's status of its own), the requests and
// the unmount after it; and a road for each fault or setting those do not
// meet (a blank disc the drive cannot write, "Rec Inhibit" on a blank
// cartridge and on a volume, a cache over "LmtFsCchTtlBlks", a second
// engine on the medium, a pipe broken in a Sync), whose request says it.
// Every row of the README's tables is words of the engine: its text is
// laid by the string literals of one of the engine's sources. Every "Error"
// a request carries is one
// the README's Messages section lists (its tables are read here), a cause's
// text once per request, and a listed Error says only
// what happened on its road: the service's absence only while it is
// stopped, a protection, a loss, a wait or an unsaved unmount only after a
// drive fault, the repair of a volume left open only at the Check of a new
// engine after one that ended without closing it, and a file "removed or
// let go" never (no road removes one). The stopped request says why it
// failed, and the Check after an engine that left the volume open says
// what it repaired.
#include "demo_in_process.h"
#include "demo_session.h"
#include "kel/engine_errno.h"
#include "kel/errors.h"
#include "scenario_support.h"
#include "support/readme_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// What a listed Error tells; a road allows what it makes happen.
enum Cause : unsigned {
  kHealthy = 0,               // a healthy run shows it
  kServiceStopped = 1u << 0,  // the host service does not serve the pipe
  kProtected = 1u << 1,       // the volume is write-protected
  kLost = 1u << 2,            // archived files were lost
  kWaiting = 1u << 3,         // archived files wait for the next Sync
  kSessionEnd = 1u << 4,      // a packed session's end failed
  kUnsaved = 1u << 5,         // an unmount could not write what changed
  kLeftOpen = 1u << 6,        // a Check found the volume an engine left open, and repaired it
  kGone = 1u << 7,            // a file or folder was removed before the request reached it
  kNoRoom = 1u << 8,          // a Sync had no room for what it writes
  kLocked = 1u << 9,          // another engine holds the medium
  kUnwritable = 1u << 10,     // the drive cannot write a blank disc
  kMoveFailed = 1u << 11,     // the move to the next disc failed after the request's own work
  kRollback = 1u << 12,       // a RollbackMount's point was refused or did not mount
  kSetting = 1u << 13,        // a setting's own Error ("Rec Inhibit", "LmtFsCchTtlBlks")
  kMoved = 1u << 14,          // a kept packed session went on elsewhere: its files' places moved
  kUnreadable = 1u << 15,     // a mount, a search for rollback points or a request's read of the metadata store met
                              // blocks the drive could not read, or a store file it could not take
  kDriveStatus = 1u << 16,    // the host service answered a command with a status of its own: a drive fault
  // Not a listed Error's: the drive's and the engine's own lines of a
  // drive fault, which the request that meets it carries (a fault to
  // report), unlisted.
  kFaultLines = 1u << 17,
  kPipeBroke = 1u << 18,  // the pipe broke before a command's answer came: an outage
  kUntold = 1u << 20,     // a failed request said no other row: its HRESULT, the cause in the trace
  kRefusedMove = 1u << 21,  // a folder moved into itself was refused
  kArguments = 1u << 22,    // KelDriver started without its two arguments, or with no cookie
  kNotFinalised = 1u << 23,  // a finalisation of a rewritable disc was refused
  // Not a listed Error's either: the drive's own lines of a fault that lead
  // up to the request's listed cause, unlisted; none may follow the cause.
  kLinesBeforeCause = 1u << 19,
};
constexpr unsigned kDriveFault = kProtected | kLost | kWaiting | kSessionEnd | kUnsaved;

// An Error the README's Messages section lists, read from its two tables
// ("| `text` | when |", support/readme_messages.h), and what it tells.
struct Listed : readme_messages::Row {
  unsigned cause = kHealthy;
};

// What an Error of the second table tells, by the words it holds: the
// first phrase found names the cause.
unsigned cause_of(const std::string& text) {
  static const std::pair<const char*, unsigned> kPhrases[] = {
      {"The request failed (HRESULT", kUntold},
      {"a folder cannot go into itself", kRefusedMove},
      {"is not finalised", kNotFinalised},
      {"Insufficient arguments", kArguments},  {"could not extract medium cookie", kArguments},
      {"host service answered", kDriveStatus}, {"SCSI transfer failed", kPipeBroke},
      {"SCSI transfer", kServiceStopped},
      {"write-protected", kProtected},
      {"end of the packed session failed", kSessionEnd}, {"lost", kLost},
      {"wait", kWaiting},                      {"Unmount could not write", kUnsaved},
      {"want of room", kNoRoom},               {"in use by another engine", kLocked},
      {"left open", kLeftOpen},                {"could not be formatted", kUnwritable},
      {"removed or let go", kGone},            {"next disc", kMoveFailed},
      {"could not read", kUnreadable},         {"could not take blocks", kUnreadable},         {"could not be read", kUnreadable},
      {"RollbackMount", kRollback},
      {"another place than", kMoved},
      {"Rec Inhibit", kSetting},
      {"WriteProtectReasonFlags", kSetting},   {"Cache", kSetting},
      {"fsmanage", kSetting},
  };
  for (const auto& [phrase, cause] : kPhrases)
    if (text.find(phrase) != std::string::npos) return cause;
  return kHealthy;
}

std::string readme_messages_section() {
  return readme_messages::section(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
}

// The rows of the Messages section's table of Errors, each telling its cause.
std::vector<Listed> readme_listed() {
  std::vector<Listed> out;
  for (const readme_messages::Row& r :
       readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"))) {
    if (r.kind != "Error") continue;
    Listed l;
    static_cast<readme_messages::Row&>(l) = r;
    l.cause = cause_of(r.text);
    out.push_back(l);
  }
  return out;
}

const std::vector<Listed>& listed_errors() {
  static const std::vector<Listed> listed = readme_listed();
  return listed;
}

// The code the when cell of the README's row of `cause` names as "error N"
// followed by `words` ("" : none).
std::string readme_row_code(unsigned cause, const std::string& words) {
  std::istringstream in(readme_messages_section());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0 || line.find("` |", 3) == std::string::npos) continue;
    const std::string text = line.substr(3, line.find("` |", 3) - 3);
    if (cause_of(text) != cause) continue;
    for (std::size_t at = line.find(words); at != std::string::npos; at = line.find(words, at + 1)) {
      std::size_t digits = at;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
      if (digits < at && digits >= 6 && line.compare(digits - 6, 6, "error ") == 0) return line.substr(digits, at - digits);
    }
  }
  return "";
}

using readme_messages::Said;
using readme_messages::said_of;

const Listed* listed(const Said& s) { return readme_messages::listed_row(listed_errors(), s); }

// The table read from the README: every row tells a cause, the texts read
// as the engine writes them, and a text the table does not hold (a healthy
// run's notices and lookups among them) is no listed Error.
TEST(MessagesTable, TheReadmesTablesOfErrorsReadAsTheEngineWritesThem) {
  const std::vector<Listed>& all = listed_errors();
  ASSERT_GE(all.size(), 20u) << "the README's Messages section has no tables of Errors";
  std::size_t healthy = 0;
  for (const Listed& l : all) {
    healthy += l.cause == kHealthy;
    EXPECT_NE(l.text.find_first_not_of(" "), std::string::npos);
  }
  EXPECT_EQ(healthy, 0u) << "every row tells a cause: what a healthy run shows goes to the trace";
  const struct {
    const char* line;
    unsigned cause;  // kHealthy: listed as a healthy run's; ~0u: not listed
  } rows[] = {
      {"[KSIM1] DRV_{ERR_} TID[0000002a] ****[int storage_scsi::scsi_ioctl(int, int, unsigned char*, int):143] "
       "!!NOTICE!! SCSI:CHECK_CONDITION OPC=8C : SK/ASC/ASCQ=05/24/00",
       ~0u},
      {"[KSIM1] KELC{ERR_} TID[1] ****[interface/src/handler_sync.cpp:87] KelInterface_Error=2", ~0u},
      {"[KSIM1] KELC{ERR_} TID[1] ****[interface/src/metadata.cpp:132] KelInterface_Error=2", ~0u},
      {"[KSIM1] KELC{ERR_} TID[1] ****[interface/src/volctrl.cpp:402] KelInterface_Error=2", ~0u},
      {"[KSIM1] KELC{ERR_} TID[1] ****[interface/src/metadata.cpp:132] KelInterface_Error=87", ~0u},
      {"[KSIM1] KELC{ERR_} TID[1] ****[int f(int):7] KelInterface_Error=2", ~0u},
      {"[KSIM1] DRV_{ERR_} TID[1] ****[int f(int):7] IOCTL_ERROR:0x00000002", ~0u},
      {"[KSIM1] DRV_{ERR_} TID[1] ****[int f(int):7] !!NOTICE!! SCSI:CHECK_CONDITION OPC=00 : SK/ASC/ASCQ=06/28/00",
       ~0u},
      {"[KSIM1] CACH{ERR_} TID[1] ****[int g(int):9] pid 12 mdcudfsrcnp->vfs_name:/s name f1.bin", ~0u},
      {"The request failed (HRESULT 0x80070002: no file or folder of that name); the engine's lines of why are in "
       "the trace.",
       kUntold},
      {"SCSI transfer: no host service on pipe \\\\.\\pipe\\QuorvelAPIPipe (opcode 28, error 2)", kServiceStopped},
      {"SCSI transfer failed: opcode 2A, error 232", kPipeBroke},
      {"SCSI transfer: the host service answered opcode 2A with error 2", kDriveStatus},
      {"The volume is write-protected after a drive fault until this engine ends (WriteProtectReason 0xC0002F44: "
       "a drive error): the protection stays when the fault clears; a new engine writes again.",
       kProtected},
      {"The end of the packed session failed with error 1117; no archived file was lost.", kSessionEnd},
      {"Archived file lost, archive it again: /s/f3.bin", kLost},
      {"The packed session could not end (error 1117): 3 archived files wait, their data held, to be written by "
       "the next Sync.",
       kWaiting},
      {"The files of the packed session were not recorded (error 1117): 2 archived files wait, their data held, to "
       "be written by the next Sync.",
       kWaiting},
      {"The volume could not go on to the next disc (error 1117); what this request wrote is on the disc.",
       kMoveFailed},
      {"The mount could not read blocks 6400 to 6431 of the disc (the metadata file's entries, the newest state's "
       "place): the newest state could not be mounted (HRESULT 0x8007045D) and nothing was written; it is shown "
       "once the disc reads there again, and an earlier state mounts read-only through RollbackMount or \"Rollback "
       "Mount On Error\" 1.",
       kUnreadable},
      {"RollbackMount to slot 0, MetaDataFE_LSN 999999, FsdLsn 0 refused: the point is not listed among the "
       "rollback points of the medium (GetRollbackInfo lists 4); the volume is left as it was.",
       kRollback},
      {"[KSIM1] SDKC{ERR_} TID[1] ****[tellUnreadable:290] The search for rollback points stopped at block 4416 of "
       "slot 0: the drive could not read it, so the points recorded below it on that disc are not listed. The points "
       "listed can be mounted; ask again once the disc reads.",
       kUnreadable},
      {"Medium /dev/sdb: in use by another engine (process 7)", kLocked},
      {"Insufficient arguments (2 required)", kArguments},
      {"Invalid parameter: could not extract medium cookie from /dev/sdb", kArguments},
      {"The volume could not go on to the next disc.", ~0u},
  };
  for (const auto& r : rows) {
    const Listed* l = listed(said_of(r.line));
    if (r.cause == ~0u) {
      EXPECT_EQ(l, nullptr) << r.line << " is listed as " << (l ? l->text : "");
    } else {
      ASSERT_NE(l, nullptr) << r.line;
      EXPECT_EQ(l->cause, r.cause) << r.line;
    }
  }
}

// ---------------------------------------------------------------- the rows and the engine's literals

// The engine's words as its sources write them: each run of adjacent string
// literals of a source file, cut where a "%s" puts other text in (each cut
// a piece), a number's conversion ("%u", "%02X", ...) left as '\x02'.
constexpr char kNumber = '\x02';

// The text of the literal that starts at `at` (its opening quote), escapes
// read, `at` moved past its closing quote.
std::string literal_at(const std::string& src, std::size_t& at) {
  std::string out;
  for (++at; at < src.size() && src[at] != '"'; ++at) {
    if (src[at] != '\\' || at + 1 >= src.size()) {
      out += src[at];
      continue;
    }
    const char c = src[++at];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'x') {
      unsigned v = 0;
      while (at + 1 < src.size() && std::isxdigit(static_cast<unsigned char>(src[at + 1])))
        v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, src[++at]), nullptr, 16));
      out += static_cast<char>(v);
    } else out += c;
  }
  ++at;
  return out;
}

// Skips blanks and comments from `at`.
std::size_t skip_blank(const std::string& src, std::size_t at) {
  while (at < src.size()) {
    if (std::isspace(static_cast<unsigned char>(src[at]))) ++at;
    else if (src.compare(at, 2, "//") == 0) at = src.find('\n', at);
    else if (src.compare(at, 2, "/*") == 0) at = src.find("*/", at) == std::string::npos ? src.size() : src.find("*/", at) + 2;
    else break;
    if (at == std::string::npos) return src.size();
  }
  return at;
}

// A format's text with its conversions read: "%%" a '%', "%s" a cut
// ('\x01'), any other a number.
std::string conversions_read(const std::string& format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789.*hljztLq", format[j])) ++j;
    out += j < format.size() && (format[j] == 's' || format[j] == 'S') ? '\x01' : kNumber;
    i = j;
  }
  return out;
}

// The pieces of one source file's text.
std::vector<std::string> pieces_of(const std::string& src) {
  std::vector<std::string> out;
  for (std::size_t at = skip_blank(src, 0); at < src.size(); at = skip_blank(src, at)) {
    if (src[at] == '\'') {
      at = src.find('\'', at + (src.compare(at, 2, "'\\") == 0 ? 3 : 2)) + 1;
      if (at == 0) break;
      continue;
    }
    if (src[at] != '"') {
      ++at;
      continue;
    }
    std::string text;
    while (at < src.size() && src[at] == '"') {
      text += literal_at(src, at);
      at = skip_blank(src, at);
    }
    std::istringstream cut(conversions_read(text));
    for (std::string piece; std::getline(cut, piece, '\x01');) {
      // A log line's end, and the blanks before it, are no words.
      if (!piece.empty() && piece.back() == '\n')
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
      if (!piece.empty()) out.push_back(piece);
    }
  }
  return out;
}

// Where `piece` may end in `row` (a pattern, '*' any text) when it starts at
// `from`: its characters read the row's, a number reads a run of digits or
// hexadecimal digits or a '*', and a '*' of the row takes any of the
// piece's characters.
std::set<std::size_t> piece_ends(const std::string& piece, const std::string& row, std::size_t from) {
  std::set<std::size_t> ends;
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, from}};
  while (!todo.empty()) {
    const auto [k, q] = todo.back();
    todo.pop_back();
    if (!seen.insert({k, q}).second) continue;
    if (k == piece.size()) {
      ends.insert(q);
      continue;
    }
    if (q == row.size()) continue;
    if (row[q] == '*') {
      todo.push_back({k + 1, q});
      todo.push_back({k, q + 1});
    } else if (piece[k] == kNumber) {
      for (std::size_t e = q; e < row.size() && std::isxdigit(static_cast<unsigned char>(row[e])); ++e)
        todo.push_back({k + 1, e + 1});
    } else if (row[q] == piece[k]) {
      todo.push_back({k + 1, q + 1});
    }
  }
  return ends;
}

// Whether `row` (a pattern) is the engine's words from `pieces` (one source
// file's): its text laid whole by pieces one after another, each starting
// on its first character, with, between them, only a value the engine puts
// in: a '*' of the row or a number.
bool laid_by(const std::string& row, const std::vector<std::string>& pieces) {
  std::vector<bool> reach(row.size() + 1, false);
  reach[0] = true;
  for (std::size_t at = 0; at < row.size(); ++at) {
    if (!reach[at]) continue;
    if (row[at] == '*') reach[at + 1] = true;
    for (std::size_t e = at; e < row.size() && std::isdigit(static_cast<unsigned char>(row[e])); ++e) reach[e + 1] = true;
    for (const std::string& p : pieces) {
      const bool starts = p[0] == kNumber ? row[at] == '*' || std::isxdigit(static_cast<unsigned char>(row[at]))
                                          : p[0] == row[at];
      if (starts)
        for (std::size_t e : piece_ends(p, row, at)) reach[e] = true;
    }
  }
  return reach[row.size()];
}

// The headers a source file includes by name ("kel/scsi.h").
std::vector<std::string> includes_of(const std::string& src) {
  std::vector<std::string> out;
  std::istringstream in(src);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("#include \"", 0) == 0) out.push_back(line.substr(10, line.find('"', 10) - 10));
  return out;
}

// The pieces each source file of the engine and its interface library
// sees: its own and those of the headers it includes by name.
const std::map<std::string, std::vector<std::string>>& engine_pieces() {
  static const std::map<std::string, std::vector<std::string>> all = [] {
    std::map<std::string, std::vector<std::string>> own, out;
    std::map<std::string, std::vector<std::string>> included;
    for (const char* dir : {"engine", "interface", "drivesdk", "platform"})
      for (const auto& f : fs::recursive_directory_iterator(std::string(KEL_SOURCE_DIR) + "/" + dir)) {
        const std::string ext = f.path().extension().string();
        if (ext != ".cpp" && ext != ".c" && ext != ".h") continue;
        std::ifstream in(f.path());
        const std::string src{std::istreambuf_iterator<char>(in), {}};
        own[f.path().string()] = pieces_of(src);
        included[f.path().string()] = includes_of(src);
      }
    for (const auto& [file, pieces] : own) {
      std::vector<std::string>& seen = out[file];
      seen = pieces;
      for (const std::string& header : included[file])
        for (const auto& [other, its] : own)
          if (other.size() > header.size() && other.compare(other.size() - header.size() - 1, std::string::npos,
                                                            "/" + header) == 0)
            seen.insert(seen.end(), its.begin(), its.end());
    }
    return out;
  }();
  return all;
}

// Each row of the README's tables of Errors and Warnings is words the
// engine writes: its text is laid whole by the string literals of the
// source file the row names (where the text goes on to a value, as the
// path after "...: ", the value is the row's PATH). The roads below make
// the engine say the rows they meet; this binds every row, those of faults
// no road makes too.
TEST(MessagesTable, EveryRowIsTheEnginesWords) {
  ASSERT_GE(listed_errors().size(), 20u) << "the README's Messages section has no tables of Errors";
  ASSERT_GE(engine_pieces().size(), 100u) << "the engine's sources are not under " << KEL_SOURCE_DIR;
  for (const readme_messages::Row& l :
       readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"))) {
    // The table itself holds every row's text: the row's own source writes it.
    const auto own = engine_pieces().find(std::string(KEL_SOURCE_DIR) + "/" + l.made_in);
    const bool found = own != engine_pieces().end() && laid_by(l.pattern, own->second);
    EXPECT_TRUE(found) << l.made_in << " does not write the README's row `" << l.text << "`";
  }
}

// An Error a road's request carried that the README does not list, or
// lists for what did not happen there, or that came twice.
struct Unlisted {
  std::string road, request, text, why;
};

// Judges the Error messages of every engine a road starts, by request.
class MessageJudge {
 public:
  // The causes allowed to the requests sent from `sequence` on.
  void allow_from(std::uint64_t sequence, unsigned causes) { causes_[sequence] = causes; }
  void judge(const std::string& road, const kelsim::EngineProcess& engine) {
    std::map<std::uint64_t, std::string> opcodes;
    for (const auto& l : engine.sent_lines()) {
      unsigned long long seq = 0;
      const std::size_t at = l.line.find("SequenceNumber=\"");
      if (at == std::string::npos || std::sscanf(l.line.c_str() + at, "SequenceNumber=\"%llu\"", &seq) != 1) continue;
      const std::size_t op = l.line.find("Opcode=\"");
      if (op != std::string::npos && !opcodes.count(seq))
        opcodes[seq] = l.line.substr(op + 8, l.line.find('"', op + 8) - op - 8);
    }
    std::map<std::pair<std::uint64_t, std::string>, int> seen;
    for (const EngineElement& e : engine.elements()) {
      if (e.name != "Error") continue;
      const std::uint64_t seq = std::strtoull(e.attribute("SequenceNumber").c_str(), nullptr, 10);
      const std::string request = (opcodes.count(seq) ? opcodes[seq] : std::string("(no request)")) + " #" +
                                  std::to_string(seq);
      const Said s = said_of(e.text);
      const Listed* l = listed(s);
      if (l == nullptr) {
        found_.push_back({road, request, e.text, "not listed in the README's Messages"});
        continue;
      }
      told_.insert({seq, l->cause});
      texts_.insert({{seq, l->cause}, s.text});
      if ((l->cause & ~allowed(seq)) != 0) found_.push_back({road, request, e.text, "says what did not happen here"});
      if (l->cause != kHealthy && ++seen[{seq, s.text}] == 2)
        found_.push_back({road, request, e.text, "came more than once"});
    }
  }
  // Whether an Error of `cause` came with request `seq`.
  bool told(std::uint64_t seq, unsigned cause) const { return told_.count({seq, cause}) != 0; }
  // The texts of the Errors of `cause` that came with request `seq`.
  std::vector<std::string> texts(std::uint64_t seq, unsigned cause) const {
    std::vector<std::string> out;
    for (auto [at, end] = texts_.equal_range({seq, cause}); at != end; ++at) out.push_back(at->second);
    return out;
  }
  void expect_none() const {
    std::ostringstream out;
    for (const auto& u : found_) out << "\n  " << u.road << ", " << u.request << " (" << u.why << "): " << u.text;
    EXPECT_TRUE(found_.empty()) << found_.size() << " Error messages a host would take for a fault:" << out.str();
  }

 private:
  unsigned allowed(std::uint64_t seq) const {
    auto it = causes_.upper_bound(seq);
    return it == causes_.begin() ? kHealthy : std::prev(it)->second;
  }
  std::map<std::uint64_t, unsigned> causes_;
  std::vector<Unlisted> found_;
  std::set<std::pair<std::uint64_t, unsigned>> told_;
  std::multimap<std::pair<std::uint64_t, unsigned>, std::string> texts_;
};

// ---------------------------------------------------------------- roads through the scenario fixture

class MessageRoad : public Scenario {
 protected:
  void TearDown() override {
    if (engine_) judge_.judge(road_, *engine_);
    judge_.expect_none();
    Scenario::TearDown();
  }
  void make_cartridge(std::uint8_t type, std::uint8_t slots, bool packed) {
    ScenarioOptions o;
    o.medium_type = type;
    o.slots = slots;
    o.disc_blocks = 0x88000;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", packed ? 1u : 0u}};
  }
  // The requests sent from now on may carry Errors of these causes.
  void allow(unsigned causes) { judge_.allow_from(sequence_ + 1, causes); }
  // A new engine, its Check, and what it may say of a volume left open.
  void new_engine_checks(unsigned causes) {
    if (engine_) end_engine();
    allow(causes);
    start();
    check_mounts();
    allow(kHealthy);
  }
  // UnmountVolume, the engine's end, and its messages judged: the answer
  // before "Shutdown".
  std::string end_engine() {
    const auto answers = send_unmount();
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    judge_.judge(road_, *engine_);
    engine_.reset();
    return answers.size() >= 2 ? answers[answers.size() - 2].name : "";
  }
  kelsim::ExchangeResult archive_n(int n, std::size_t bytes = 300000) {
    return try_archive_file("/s/f" + std::to_string(n) + ".bin", bytes, n);
  }

  std::string road_;
  MessageJudge judge_;
};

// Where the host service stops.
enum class Stop { BetweenArchives, InFragments, InFragmentsOfANewFolder, BeforeSync, BeforeUnmount };
const char* stop_name(Stop s) {
  switch (s) {
    case Stop::BetweenArchives: return "BetweenArchives";
    case Stop::InFragments: return "InFragments";
    case Stop::InFragmentsOfANewFolder: return "InFragmentsOfANewFolder";
    case Stop::BeforeSync: return "BeforeSync";
    case Stop::BeforeUnmount: return "BeforeUnmount";
  }
  return "?";
}

using StopRow = std::tuple<MediumSetup, Stop>;

class StoppedServiceMessages : public MessageRoad, public ::testing::WithParamInterface<StopRow> {};

// Two files synced and two answered; the service stops; the row's request;
// the service is back: a Sync and the unmount of the same engine, then a
// new engine's Check, a file, a Sync and an unmount.
TEST_P(StoppedServiceMessages, EveryErrorIsListedAndSaysWhatHappened) {
  const MediumSetup& m = std::get<0>(GetParam());
  const Stop stop = std::get<1>(GetParam());
  road_ = std::string("service stopped ") + stop_name(stop) + ", " + medium_setup_name(m, false);
  make_cartridge(m.type, 1, m.packed);
  new_engine_checks(kHealthy);
  for (int n : {1, 2}) EXPECT_TRUE(archive_n(n).ok);
  sync("SyncTime");
  for (int n : {3, 4}) EXPECT_TRUE(archive_n(n).ok);
  allow(kServiceStopped | kDriveFault);
  settle();
  if (stop == Stop::InFragments || stop == Stop::InFragmentsOfANewFolder) {
    std::string data(4u << 20, 'x');
    const std::string local = sim_->directory() + "/cut-in";
    std::ofstream(local, std::ios::binary | std::ios::trunc) << data;
    kelsim::ArchiveRequest r;
    r.name = stop == Stop::InFragments ? "/s/cut.bin" : "/t/cut.bin";
    r.progress = [&, stopped = false](std::uint64_t moved) mutable {
      if (!stopped && moved >= 2u << 20) sim_->service().stop(), stopped = true;
    };
    EXPECT_FALSE(engine_->archive(++sequence_, local, r).ok);
  } else {
    sim_->service().stop();
    if (stop == Stop::BetweenArchives) {
      EXPECT_FALSE(archive_n(5).ok);
    } else if (stop == Stop::BeforeSync) {
      ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    } else {
      end_engine();
    }
  }
  ASSERT_FALSE(sim_->service().running());
  const std::uint64_t stopped = last_sequence();
  restart_service();
  if (engine_) {
    allow(kDriveFault);
    ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    end_engine();
  }
  new_engine_checks(kLeftOpen);
  const std::uint64_t check = last_sequence();
  EXPECT_TRUE(archive_n(6).ok);
  sync("SyncTime");
  EXPECT_EQ(end_engine(), "KelSuccess");
  // The stopped request said why it failed, in words; the new engine's
  // Check told the repair exactly where the engine before ended with the
  // volume open: its unmount could not write (but on E2h without packed
  // writing, whose volume is never left open between requests). After
  // every other stop the same engine's Sync and unmount closed it.
  EXPECT_TRUE(judge_.told(stopped, kServiceStopped)) << "no word of the stopped service";
  const bool e2_unpacked = m.type == 0xE2 && !m.packed;
  const bool left_open = stop == Stop::BeforeUnmount && !e2_unpacked;
  EXPECT_EQ(judge_.told(check, kLeftOpen), left_open);
}

std::string stop_row_name(const ::testing::TestParamInfo<StopRow>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + stop_name(std::get<1>(i.param));
}

const MediumSetup kMedia[] = {{0xE1, "QMR-T300A", true}, {0xE1, "QMR-T300A", false},
                              {0xE2, "QMR-T300A", true}, {0xE2, "QMR-T300A", false}};

INSTANTIATE_TEST_SUITE_P(Media, StoppedServiceMessages,
                         ::testing::Combine(::testing::ValuesIn(kMedia),
                                            ::testing::Values(Stop::BetweenArchives, Stop::InFragments,
                                                              Stop::InFragmentsOfANewFolder, Stop::BeforeSync,
                                                              Stop::BeforeUnmount)),
                         stop_row_name);

// Without packed writing a Sync writes only the volume's own records: a
// drive that fails every write of a Sync write-protects the volume for
// the rest of the engine's run: the Sync, a change refused for it, a Sync
// and the unmount after it say so in listed words alone; a RollbackMount to
// a point the medium does not list says so; a new engine's Check, a file, a
// Sync and an unmount carry no Error of a fault.
// The drive's failure of every write: a medium error (its sense), or the
// host service's status of its own for the command (no such device),
// which the request also says in the service's words.
struct WriteFault {
  const char* name;
  kelsim::FaultRule rule;
  unsigned said;  // the listed Errors the failed Sync says
};
const WriteFault kWriteFaults[] = {
    {"MediumError", kelsim::write_error(0, 0xFFFFFFFFu), kProtected},
    {"NoSuchDeviceStatus", kelsim::transport_status(2, 0x2A), kProtected | kDriveStatus},
};
using FaultRow = std::tuple<MediumSetup, int>;

class DriveFaultMessages : public MessageRoad, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(DriveFaultMessages, AProtectedVolumesRequestsAndUnmountSayItInListedWordsAlone) {
  const MediumSetup& m = std::get<0>(GetParam());
  const WriteFault& f = kWriteFaults[std::get<1>(GetParam())];
  road_ = std::string("drive fault (") + f.name + ") in a Sync, " + medium_setup_name(m, false);
  make_cartridge(m.type, 1, m.packed);
  new_engine_checks(kHealthy);
  for (int n : {1, 2}) EXPECT_TRUE(archive_n(n).ok);
  sync("SyncTime");
  mkdir("/m");
  // The request the drive fails carries the drive's and the engine's own
  // lines of it (a fault to report) and, of the listed Errors, the fault's
  // own words alone.
  allow(f.said | kFaultLines);
  const int fault = sim_->drive().add_fault(f.rule);
  ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  sim_->drive().remove_fault(fault);
  const std::uint64_t failed = last_sequence();
  allow(kDriveFault);
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0xC0002F44u) << engine_->describe();
  EXPECT_FALSE(archive_n(5).ok);
  ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  allow(kDriveFault | kRollback);
  ask("RollbackMount", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "999999"}, {"FsdLsn", "0"}});
  const std::uint64_t rollback = last_sequence();
  allow(kDriveFault);
  end_engine();
  new_engine_checks(kLeftOpen);
  EXPECT_TRUE(archive_n(6).ok);
  sync("SyncTime");
  EXPECT_EQ(end_engine(), "KelSuccess");
  for (unsigned cause = 1; cause != 0 && cause <= f.said; cause <<= 1)
    if (f.said & cause) {
      EXPECT_TRUE(judge_.told(failed, cause)) << "the failed Sync did not say its cause " << cause;
    }
  EXPECT_TRUE(judge_.told(rollback, kRollback)) << "the refused RollbackMount said nothing";
}

INSTANTIATE_TEST_SUITE_P(Media, DriveFaultMessages,
                         ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300A", false},
                                                              MediumSetup{0xE2, "QMR-T300A", false}),
                                            ::testing::Range(0, static_cast<int>(std::size(kWriteFaults)))),
                         [](const ::testing::TestParamInfo<FaultRow>& i) {
                           return medium_setup_name(std::get<0>(i.param), false) + "_" +
                                  kWriteFaults[std::get<1>(i.param)].name;
                         });

// Roads each of which meets a fault or a setting the roads above do not:
// the request that meets it says it in the README's listed words (its
// causes `said`), and no request says anything else unlisted.
struct RowRoad {
  const char* name;
  unsigned said;
  unsigned unlisted = 0;  // kFaultLines: the road's request carries unlisted lines of its own
  // The words that follow "error N" in the when cell of the row `said`
  // names, where the README gives the code the road's Error ends with.
  const char* code_told_before = nullptr;
  // Which line the failure took: the causes the same request never says
  // (a drive fault is no outage, and an outage protects nothing).
  unsigned never = 0;
};
void PrintTo(const RowRoad& r, std::ostream* os) { *os << r.name; }

// A Check that mounts no volume says why in one listed Error; what follows
// from it in the engine goes to the trace. The drive's own lines of the
// failed writes of a blank disc lead up to its cause.
const RowRoad kRowRoads[] = {
    // A blank disc every write of which fails is not formatted.
    {"BlankDiscUnwritable", kUnwritable, kLinesBeforeCause},
    // "Rec Inhibit" on a blank cartridge, and on a formatted volume a
    // change refused for the protection of that kind.
    {"RecInhibitOnABlankCartridge", kSetting},
    {"RecInhibitOnAVolume", kProtected},
    // "LmtFsCchTtlBlks" 1: the mount finds the cache the engine before wrote.
    {"CacheBelowTheVolumes", kSetting},
    // A second engine on the medium one holds.
    {"SecondEngine", kLocked},
    // The service stops while the drive holds a Sync's first WRITE(10).
    {"PipeBrokeInASync", kPipeBroke, 0, ": the service ended", kProtected | kDriveStatus},
};

class RowRoads : public MessageRoad, public ::testing::WithParamInterface<RowRoad> {
 protected:
  // A formatted volume holding a synced file, its engine ended.
  void volume_with_a_file() {
    new_engine_checks(kHealthy);
    EXPECT_TRUE(archive_n(1).ok);
    sync("SyncTime");
    end_engine();
  }
  // The road's request that says its rows: its sequence number, the
  // messages judged by `judge` (a second engine's judge where it is one).
  std::uint64_t run(MessageJudge& second);
  // The failed command's result, as the transport's line of it in the
  // request's messages gives it, is the drive's answer, not an outage's.
  void expect_no_outage_result(std::uint64_t seq) const {
    const std::string outage = " : result(" + std::to_string(KEL_EOUTAGE) + ")";
    int told = 0;
    for (const auto& e : engine_->elements())
      if (e.attribute("SequenceNumber") == std::to_string(seq) && e.text.find("SCSI:TRANSPORT OPC=") != std::string::npos) {
        ++told;
        EXPECT_EQ(e.text.find(outage), std::string::npos) << "an answered command taken as an outage: " << e.text;
      }
    EXPECT_GT(told, 0) << "the request's messages tell no failed transfer";
  }
  // The request said nothing of the line its failure did not take.
  void expect_the_line_taken(const MessageJudge& judge, std::uint64_t seq) const {
    for (unsigned bit = 1; bit != 0; bit <<= 1)
      if (GetParam().never & bit) {
        EXPECT_FALSE(judge.told(seq, bit)) << "request #" << seq << " said cause " << bit;
      }
  }
};

std::uint64_t RowRoads::run(MessageJudge& second) {
  const std::string road = GetParam().name;
  const unsigned said = GetParam().said | GetParam().unlisted;
  if (road == "BlankDiscUnwritable") {
    const int fault = sim_->drive().add_fault(kelsim::write_error(0, 0xFFFFFFFFu));
    allow(said);
    start();
    ask("Check");
    sim_->drive().remove_fault(fault);
    return last_sequence();
  }
  if (road == "RecInhibitOnABlankCartridge" || road == "CacheBelowTheVolumes" || road == "RecInhibitOnAVolume") {
    if (road != "RecInhibitOnABlankCartridge") volume_with_a_file();
    dwords_.push_back({road == "CacheBelowTheVolumes" ? "LmtFsCchTtlBlks" : "Rec Inhibit", 1u});
    allow(said);
    start();
    ask("Check");
    if (road != "RecInhibitOnAVolume") return last_sequence();
    ask("CreateDirectory", {{"Name", "/d"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
    return last_sequence();
  }
  if (road == "SecondEngine") {
    new_engine_checks(kHealthy);
    EXPECT_TRUE(archive_n(1).ok);
    auto other = start_engine(*sim_, sim_->directory() + "/cache-second", {});
    second.allow_from(1, said);
    other->request(kelsim::request_line(1, "Check"), ends_request);
    other->request(kelsim::request_line(2, "UnmountVolume"), [](const EngineElement& e) { return e.name == "Shutdown"; });
    EXPECT_EQ(other->wait_exit(), 0) << other->describe();
    second.judge(road_, *other);
    return 1;
  }
  new_engine_checks(kHealthy);
  for (int n : {1, 2}) EXPECT_TRUE(archive_n(n).ok);
  kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, 0x2A);
  hold.times = 1;
  const int rule = sim_->drive().add_fault(hold);
  allow(said | kDriveFault);
  EXPECT_TRUE(stop_service_at_hold(
      [&] { ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}}); }));
  sim_->drive().remove_fault(rule);
  const std::uint64_t cut = last_sequence();
  restart_service();
  allow(kHealthy);
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  return cut;
}

TEST_P(RowRoads, TheRequestThatMeetsItSaysItInListedWords) {
  road_ = GetParam().name;
  make_cartridge(0xE1, 1, true);
  MessageJudge second;
  const std::uint64_t seq = run(second);
  const MessageJudge& said_by = std::string(road_) == "SecondEngine" ? second : judge_;
  if (engine_) end_engine();
  EXPECT_TRUE(said_by.told(seq, GetParam().said)) << "request #" << seq << " did not say it";
  expect_the_line_taken(said_by, seq);
  second.expect_none();
  if (!GetParam().code_told_before) return;
  const std::string code = readme_row_code(GetParam().said, GetParam().code_told_before);
  ASSERT_FALSE(code.empty()) << "the README's row gives no code before \"" << GetParam().code_told_before << "\"";
  const std::vector<std::string> texts = said_by.texts(seq, GetParam().said);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.size() > code.size() + 6 && t.compare(t.size() - code.size() - 6, std::string::npos, "error " + code) == 0;
  })) << "request #" << seq << " did not say error " << code << " in the row the README gives it to";
}

INSTANTIATE_TEST_SUITE_P(Roads, RowRoads, ::testing::ValuesIn(kRowRoads),
                         [](const ::testing::TestParamInfo<RowRoad>& i) { return std::string(i.param.name); });

// The drive loses its power in a Sync's first WRITE(10), and the service
// answers the command with a status of its own. The writer learns that its
// power went and writes the session again: the Sync answers KelSync and says
// no Error (its Warnings are those of any Sync), the failed transfer is the drive's answer in the trace (not an
// outage), nothing is protected, and every file restores.
class GotOverRoad : public RowRoads {};
TEST_F(GotOverRoad, APowerCutInASyncsWriteTheSyncGotOverSaysNothing) {
  make_cartridge(0xE1, 1, true);
  new_engine_checks(kHealthy);
  for (int n : {1, 2}) EXPECT_TRUE(archive_n(n).ok);
  kelsim::FaultRule cut = kelsim::power_cut_at(std::uint8_t{0x2A});
  cut.times = 1;
  const int rule = sim_->drive().add_fault(cut);
  allow(kHealthy);
  const auto answers = ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  const std::uint64_t seq = last_sequence();
  EXPECT_EQ(sim_->drive().fault_fired(rule), 1);
  sim_->drive().remove_fault(rule);
  EXPECT_EQ(answers.empty() ? "" : answers.back().name, "KelSync");
  for (const auto& e : engine_->elements())
    if (e.attribute("SequenceNumber") == std::to_string(seq)) {
      EXPECT_NE(e.name, "Error") << e.raw;
    }
  expect_no_outage_result(seq);
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  EXPECT_EQ(end_engine(), "KelSuccess");
  start_checked(true);
  expect_new_file_and_every_file_after_a_new_mount("/s/f3.bin", 300000, 3);
}

// Where the engine is killed: between requests, files answered since the
// last Sync; or within a Sync, once its first WRITE(10) has run.
enum class Kill { BetweenRequests, InSync };
using KillRow = std::tuple<MediumSetup, Kill>;

class KilledEngineMessages : public MessageRoad, public ::testing::WithParamInterface<KillRow> {};

TEST_P(KilledEngineMessages, TheNewEnginesCheckSaysWhatItRepairedInWords) {
  const MediumSetup& m = std::get<0>(GetParam());
  const Kill kill = std::get<1>(GetParam());
  road_ = std::string("killed ") + (kill == Kill::InSync ? "in a Sync" : "between requests") + ", " +
          medium_setup_name(m, false);
  make_cartridge(m.type, 1, m.packed);
  new_engine_checks(kHealthy);
  for (int n : {1, 2}) EXPECT_TRUE(archive_n(n).ok);
  sync("SyncTime");
  for (int n : {3, 4}) EXPECT_TRUE(archive_n(n).ok);
  judge_.judge(road_, *engine_);
  if (kill == Kill::BetweenRequests) {
    kill_engine();
  } else {
    EXPECT_TRUE(kill_at_command("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}},
                                0, nullptr, std::uint8_t{0x2A}));
  }
  new_engine_checks(kLeftOpen);
  const std::uint64_t check = last_sequence();
  EXPECT_TRUE(archive_n(5).ok);
  sync("SyncTime");
  EXPECT_EQ(end_engine(), "KelSuccess");
  // A killed engine leaves the volume open, but on E2h without packed
  // writing, whose every Archive closes it: the new engine's Check says
  // what it repaired.
  EXPECT_EQ(judge_.told(check, kLeftOpen), !(m.type == 0xE2 && !m.packed));
}

std::string kill_row_name(const ::testing::TestParamInfo<KillRow>& i) {
  return medium_setup_name(std::get<0>(i.param), false) +
         (std::get<1>(i.param) == Kill::InSync ? "_InSync" : "_BetweenRequests");
}

INSTANTIATE_TEST_SUITE_P(Media, KilledEngineMessages,
                         ::testing::Combine(::testing::ValuesIn(kMedia),
                                            ::testing::Values(Kill::BetweenRequests, Kill::InSync)),
                         kill_row_name);

// Two discs: files of 4 MiB until the writes go on to the second disc, a
// Sync, Restores that change disc each time, the unmount; a new engine
// restores from both discs.
class TwoDiscMessages : public MessageRoad, public ::testing::WithParamInterface<MediumSetup> {};

TEST_P(TwoDiscMessages, AChangeOfDiscCarriesNoError) {
  road_ = "two discs, " + medium_setup_name(GetParam(), false);
  make_cartridge(GetParam().type, 2, GetParam().packed);
  new_engine_checks(kHealthy);
  // A Sync after every 4 files: a packed session goes on to the next disc
  // at a Sync.
  int n = 0;
  for (int after = 0; n < 40 && after < 2; ++n) {
    ASSERT_TRUE(archive_file("/s/f" + std::to_string(n) + ".bin", 4u << 20, n).ok);
    if (n % 4 == 3) sync("SyncTime");
    if (number(ask_one("GetVolumeInfo", "KelVolume"), "CurrentTrackId") == 1) ++after;
  }
  sync("SyncTime");
  ASSERT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "CurrentTrackId"), 1u) << "the writes stayed on disc 0";
  const std::string first = "/s/f0.bin", last = "/s/f" + std::to_string(n - 1) + ".bin";
  for (const std::string& name : {first, last, first, last}) expect_restores(name);
  EXPECT_EQ(end_engine(), "KelSuccess");
  new_engine_checks(kHealthy);
  for (const std::string& name : {first, last, first}) expect_restores(name);
  EXPECT_EQ(end_engine(), "KelSuccess");
}

INSTANTIATE_TEST_SUITE_P(Media, TwoDiscMessages, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<MediumSetup>& i) {
                           return medium_setup_name(i.param, false);
                         });

// ---------------------------------------------------------------- the demo's session

struct DemoRow {
  std::uint8_t type;
  bool two_discs;
  bool packed;
};

std::string demo_row_name(const ::testing::TestParamInfo<DemoRow>& i) {
  return std::string(i.param.type == 0xE2 ? "E2" : "E1") + (i.param.two_discs ? "_TwoDiscs" : "_OneDisc") +
         (i.param.packed ? "_Packed" : "_Unpacked");
}

// Random bytes of `mib` MiB in a file of its own.
void write_random(const std::string& path, std::size_t mib, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(mib << 20, '\0');
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

class DemoMessages : public ::testing::TestWithParam<DemoRow> {};

// The demo's session as scripts/demo runs it: its sample folder on the
// demo's own cartridge (one disc of it used), or on a cartridge of two
// discs of 0x88000 blocks a folder of 64 MiB, which goes on to the second
// disc, rolls back across it and restores from both.
TEST_P(DemoMessages, EveryErrorOfTheSessionIsListed) {
  const DemoRow& row = GetParam();
  kelsim::HarnessOptions ho;
  ho.cartridge.medium_type = row.type;
  if (row.two_discs) {
    ho.cartridge.slots = 2;
    ho.cartridge.disc_blocks = 0x88000;
  }
  InProcessSession session(ho);
  kelsim::SimHarness& sim = session.sim();
  keldemo::Options& o = session.o;
  if (!row.packed) {
    o.settings = sim.directory() + "/settings.reg";
    std::ofstream(o.settings) << "Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Stravo\\KELFS]\n"
                                 "\"Packed Write Mode\"=dword:00000000\n";
  }
  if (row.two_discs) {
    o.folder = sim.directory() + "/folder";
    fs::create_directories(o.folder);
    write_random(o.folder + "/a.bin", 40, 1);
    write_random(o.folder + "/b.bin", 4, 2);
    write_random(o.folder + "/c.bin", 20, 3);
  }
  MessageJudge judge;
  const std::string road = "the demo, " + demo_row_name({row, 0});
  o.engine_done = [&](const kelsim::EngineProcess& engine) { judge.judge(road, engine); };
  EXPECT_EQ(session.run(), 0) << session.out << session.err;
  if (row.two_discs) {
    EXPECT_NE(session.out.find("rollback point: slot 1, address "), std::string::npos)
        << "the writes stayed on disc 0\n" << session.out;
  }
  judge.expect_none();
}

INSTANTIATE_TEST_SUITE_P(Sessions, DemoMessages,
                         ::testing::Values(DemoRow{0xE1, false, true}, DemoRow{0xE1, false, false},
                                           DemoRow{0xE2, false, true}, DemoRow{0xE2, false, false},
                                           DemoRow{0xE1, true, true}, DemoRow{0xE1, true, false},
                                           DemoRow{0xE2, true, true}, DemoRow{0xE2, true, false}),
                         demo_row_name);

}  // namespace
}  // namespace e2e
