// The user's settings as the demo takes them (see demo_settings.h).
#include "demo_settings.h"

#include "demo_names.h"
#include "platform/registry.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace keldemo {
namespace {

// A value of the settings file in the key the engine reads its settings
// from (the folder of "Log file directory", else its section KELFS); false
// when it is not there. A file that cannot be used stops the demo.
bool settings_value(const std::string& file, bool kelfs, const char* name, DWORD* type, std::vector<BYTE>* data) {
  const char* key = kelfs ? "Software\\Quorvel\\Stravo\\KELFS" : "Software\\Quorvel\\Stravo";
  const LSTATUS r = platform::registry_file_value(file, key, name, type, data);
  if (r == ERROR_SUCCESS) return true;
  if (r == ERROR_FILE_NOT_FOUND) return false;
  throw BadSettings("the settings file " + printable_name(file) +
                    " (KEL_REGISTRY) cannot be used, so no engine starts: " + platform::registry_error_text());
}

}  // namespace

// The engine's dumps go beside the copy unless the file names "Log file
// directory", where the demo then looks.
Settings read_settings(const std::string& file) {
  Settings s;
  if (file.empty()) {
    s.line = "settings: the engine's defaults (KEL_REGISTRY names no registry file); packed writing on";
    return s;
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw BadSettings("the settings file " + printable_name(file) + " (KEL_REGISTRY) " +
                      (fs::exists(file, ec) ? "is not a file" : "does not exist") + ", so no engine starts");
  DWORD type = 0;
  std::vector<BYTE> data;
  std::string packed = "packed writing on (the default)";
  // A number whose low byte is 0 turns it off; anything else is no number.
  if (settings_value(file, true, "Packed Write Mode", &type, &data) && type == REG_DWORD && data.size() == 4) {
    s.packed = data[0] != 0;
    packed = s.packed ? "packed writing on (\"Packed Write Mode\" " + std::to_string(data[0]) + ")"
                      : "packed writing off (\"Packed Write Mode\" 0)";
  }
  if (settings_value(file, false, "Log file directory", &type, &data) && type == REG_SZ) {
    s.dump_folder.assign(data.begin(), data.end());
    s.dump_folder.erase(std::min(s.dump_folder.find('\0'), s.dump_folder.size()));
  }
  s.line = "settings: " + printable_name(file) +
           " (KEL_REGISTRY), which each engine reads as a copy in the work directory; " + packed;
  return s;
}

}  // namespace keldemo
