// KelDriver: one engine process per medium. Arguments: the medium cookie
// ("/dev/sd" and a hexadecimal number) and the file-system cache directory;
// "--help" alone prints them.
#include "kel/crash_handler.h"
#include "kel/engine_errno.h"
#include "kel/entry.h"
#include "kel/medium_lock.h"
#include "kelmain/engine_main.h"
#include "kelmain/slots.h"
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kHelp[] =
    "usage: KelDriver /dev/sdHEX CACHE-DIRECTORY\n"
    "       KelDriver --help\n"
    "\n"
    "The engine of one medium: the cartridge in the changer drive whose medium cookie is\n"
    "the hexadecimal number after /dev/sd. It drives the changer through the host\n"
    "service's pipe QuorvelAPIPipe in $KEL_PIPE_DIR (default /tmp/kel-pipes), reads\n"
    "requests on standard input, one XML element a line, such as\n"
    "  <ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"Check\"/>\n"
    "and writes its answers to standard output, each XML element followed by a NUL byte.\n"
    "CACHE-DIRECTORY holds the volume's file-system cache.\n"
    "\n"
    "One engine per medium: the engine locks the file KelDriver-sdHEX.lock in the pipe\n"
    "folder, and removes it when it ends; a second engine for the same medium sends the\n"
    "drive nothing and answers every request but \"UnmountVolume\" with an error.\n"
    "\n"
    "Settings: the registry file named by $KEL_REGISTRY (default\n"
    "$XDG_CONFIG_HOME/kel/registry.reg, else $HOME/.config/kel/registry.reg).\n"
    "\n"
    "Exit status: 0 after \"UnmountVolume\" (its answer tells whether all was written);\n"
    "87 for missing or bad arguments; 247 for a registry file that does not parse\n"
    "(standard error names its line); 233 when no host service answers on the pipe,\n"
    "1 for a drive model it does not know, 31 when the drive's start failed otherwise\n"
    "(standard error says which); else the low byte of the request loop's result\n"
    "(79 for a request it does not serve, 99 at the end of the input), and standard\n"
    "error names the request line that ended the engine and why.\n";

bool asks_for_help(int argc, char** argv) {
  return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

// Says on standard error why the engine does not start when its crash
// handler could not be set up: for a registry file that cannot be read or
// does not parse, the file, the line and why (read again here, so that the
// text is this program's own).
void tell_no_start(DWORD result) {
  if (result == ERROR_REGISTRY_CORRUPT || result == ERROR_REGISTRY_IO_FAILED) {
    DWORD type = 0;
    std::vector<BYTE> data;
    platform::registry_file_value(platform::registry_path(), "Software\\Quorvel\\Stravo", "Log file directory", &type,
                                  &data);
    std::string why = platform::registry_error_text();
    if (why.empty()) why = "registry file " + platform::registry_path() + " cannot be read";
    std::fprintf(stderr, "KelDriver: the settings cannot be read, so the engine does not start: %s\n", why.c_str());
    return;
  }
  std::fprintf(stderr, "KelDriver: the crash handler cannot be set up (error %u), so the engine does not start\n",
               static_cast<unsigned>(result));
}

// Says on standard error, in one line, why the drive of the medium could not
// be started, and answers the exit status for it: 233 when no host service
// answers on the pipe, 1 for a drive model the engine does not know, 31 for
// any other failure of the drive's start.
int tell_no_drive(int result) {
  int status = 31;
  std::string why = "the drive of the medium could not be started (engine error " + std::to_string(result) + ")";
  if (result == KEL_EOUTAGE) {
    status = 233;
    why = "no host service answers on the pipe";
  } else if (result == KEL_EPERM) {
    status = 1;
    why = "the drive of the medium is no model the engine knows";
  }
  std::fprintf(stderr, "KelDriver: %s, so the engine does not start (exit status %d)\n", why.c_str(), status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_help(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const DWORD handler = SetExceptionHandler();
  if (handler != 0) {
    tell_no_start(handler);
    return static_cast<int>(handler);
  }
  int result = 0;
  result = quorvel_kel_init(argc, const_cast<const char**>(argv));
  if (result != 0) return result;
  // One engine per medium: an engine refused its medium's lock sends the
  // drive nothing, so it skips the drive start, and its request loop refuses
  // every request.
  if (quorvel_lock_medium() == 0) {
    result = Initialise(argc, argv);
    if (result != 0) return tell_no_drive(result);
  }
  FileSystemOperations operations = kelmain::operation_table();
  return quorvel_kel_run(&operations, argv[1]);
}
