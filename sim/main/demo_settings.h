// The user's settings as the demo takes them: the registry file KEL_REGISTRY
// names, read as it is and never written. Each engine of the demo reads a
// copy of it in the work directory, with nothing added (the demo needs no
// value of its own).
#pragma once

#include <stdexcept>
#include <string>

namespace keldemo {

// A settings file that cannot be used: no engine starts.
class BadSettings : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  // The line the demo starts with: which file the engines read and whether
  // packed writing is on.
  std::string line;
  bool packed = true;
  // "Log file directory", where the engines' dumps go ("": beside the
  // registry file's copy).
  std::string dump_folder;
};

// The settings of `file` ("": the engine's defaults). Throws BadSettings
// when the file does not exist, is no file or does not parse.
Settings read_settings(const std::string& file);

}  // namespace keldemo
