#include "settings_warnings.h"

#include "LumoQVE/UserDataFileIO.h"
#include "kel/config.h"
#include "kel/debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kel {

namespace {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// The values a user sets, and what their readers take when a value holds
// the other kind: each reader then finds nothing and takes its own default,
// which for two of them is not the one the value has when it is not set.
struct UserSetting {
  const char* name;
  bool folder;        // a text (a folder), not a number
  const char* taken;  // what the readers take instead
};
constexpr UserSetting kUserSettings[] = {
    {"Packed Write Mode", false, "its default, 1"},
    {"Packed Write Max File Num", false, "its default, 8192"},
    {"Packed Write End Sects", false, "its default, 0x200000"},
    {"Default Fs Flush Policy", false, "0 (a close writes nothing until the next Sync), not its default 1"},
    {"Verify On Write", false, "its default, 1"},
    {"Max Write Retry R", false, "its default, 9"},
    {"Disc Span Threshold", false, "its default, 0"},
    {"Disc Span Inhibit", false, "its default, 0"},
    {"Write Buffer MB", false, "its default, 0"},
    {"Rollback Mount On Error", false, "its default, 0"},
    {"Parity Mode", false, "its default, 1"},
    {"Objects Per MetaData File", false, "its default, 10752"},
    {"Rec Inhibit", false, "its default, 0"},
    {"Sensitive Alarm Mode", false, "its default, 0"},
    {"Debug File Trace Level", false, "its default, 0"},
    {"FS Cache Delete Level", false, "its default, 0"},
    {"LmtFsCchTtlBlks", false, "0x100000 (64 GiB), not its default 0x20000"},
    {"Debug File Directory Path", true, "no folder, so no trace file is written"},
    {"Fs Cache File Path", true, "the folder /opt/tarn/keludf/FsCacheFile, not <cache directory>/KELFS"},
};

// The text the value holds; none for a number or no value. A registry text
// is at most 2048 bytes.
std::optional<std::string> StoredText(const char* name) {
  char text[2049];
  int size = static_cast<int>(sizeof text);
  if (config_get_string(0, name, &size, text) < 0) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint32_t> StoredNumber(const char* name) {
  std::uint32_t value = 0;
  int size = 4;
  if (config_get_uint32(0, name, &size, &value) < 1) return std::nullopt;
  return value;
}

// The text as the Warning quotes it: long ones are cut.
std::string Quoted(const std::string& text) {
  constexpr std::size_t kShown = 64;
  return "\"" + (text.size() <= kShown ? text : text.substr(0, kShown) + "...") + "\"";
}

void WarnMistyped(const UserSetting& s) {
  if (s.folder) {
    const std::optional<std::uint32_t> number = StoredNumber(s.name);
    if (!number) return;
    WarnSetting(Format("\"%s\" holds the number %u where a folder belongs (write it in quotes): it is not read, "
                       "and the engine takes %s",
                       s.name, static_cast<unsigned>(*number), s.taken));
    return;
  }
  if (StoredNumber(s.name)) return;
  const std::optional<std::string> text = StoredText(s.name);
  if (!text) return;
  WarnSetting(Format("\"%s\" holds the text %s where a number belongs (write it as dword:...): it is not read, "
                     "and the engine takes %s",
                     s.name, Quoted(*text).c_str(), s.taken));
}

// Why a folder cannot take trace files; empty when it can.
std::string TraceFolderProblem(const char* directory) {
  struct stat st {};
  if (::stat(directory, &st) != 0) return std::generic_category().message(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (::access(directory, W_OK | X_OK) != 0) return std::generic_category().message(errno);
  return "";
}

}  // namespace

void WarnSetting(const std::string& text) { SendDebugStringA(4, text.c_str()); }

void WarnMistypedSettings() {
  for (const UserSetting& s : kUserSettings) WarnMistyped(s);
}

void WarnWriteBufferSize(std::uint32_t mb) {
  using LumoQVE::WriterRingBuffer;
  const unsigned long long ring = WriterRingBuffer::kBuiltInByteCap >> 20;
  const unsigned long long most = ring / WriterRingBuffer::kBuffersInCap;
  // A size of 4096 MiB or more does not fit the writer's reckoning.
  if (mb >= 4096) {
    WarnSetting(Format("\"Write Buffer MB\" %u is taken as 0: each of the writer's buffers is sized from the "
                       "track's reserve (at most %llu MiB)",
                       static_cast<unsigned>(mb), most));
  } else if (mb > most) {
    WarnSetting(Format("\"Write Buffer MB\" %u is above %llu, the most a writer's buffer takes (four of them fill "
                       "the writer's %llu MiB): each buffer takes %llu MiB",
                       static_cast<unsigned>(mb), most, ring, most));
  }
}

void WarnTraceFolder(const char* directory, std::uint32_t trace_level) {
  if (trace_level == 0 || directory == nullptr || *directory == '\0') return;
  const std::string problem = TraceFolderProblem(directory);
  if (problem.empty()) return;
  WarnSetting(Format("\"Debug File Directory Path\" \"%s\" cannot take trace files (%s): no trace file is written "
                     "(the engine makes no folder)",
                     directory, problem.c_str()));
}

}  // namespace kel
