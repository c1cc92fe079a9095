// A recording user-data writer for the handler tests over the fake engine:
// the file a handler opens is the fake engine's file of the last CreateFile;
// every call is recorded with the phase of the drive-command context, and
// failures can be injected per call. In packed mode a file's bytes wait in
// the session (the volume shows zeros, as a placeholder) until the session
// ends; a file gets its extents at close.
#pragma once

#include "kel/writer_port.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace handlertest {

struct RecordingWriter {
  // "Open(name,0x40000000,1,0x80)@phase", "SetEndOfFile(n)@phase",
  // "Write(n)@phase", "Read(n)@phase", "Flush@phase", "SetFileTime(c,a,m)@phase",
  // "Close@phase", "Drop" (a file released without Close), "EndSession@phase",
  // "LetGoOfMount@phase".
  std::vector<std::string> calls;
  std::uint32_t open_result = 0;
  // The Win32 code a failed Open answers with its result, as the library's
  // does (kWin32Outage for an outage, ERROR_DISK_FULL for a want of room).
  std::uint32_t open_error = 0;
  // The n-th Write of the run (from 1) fails with write_error (its last
  // Win32 error); write_takes_nothing makes every Write take 0 bytes.
  int fail_write_at = 0;
  std::uint32_t write_error = 112;
  bool write_takes_nothing = false;
  std::uint32_t close_result = 0;
  // The blocks each packed file takes in its session, one per file closed
  // (0 when the list is empty): the next file starts behind them.
  // packed_start_fail: PackedStart answers 1.
  std::deque<std::uint64_t> packed_blocks;
  bool packed_start_fail = false;
  // Blocks of the open session's files: where its next file starts.
  std::uint64_t session_blocks = 0;
  // DrainSession: its answer, and what it meets first (a fault the drive
  // meets as the buffers go, as the engine then tells it).
  std::uint32_t drain_result = 0;
  std::function<void()> on_drain;
  // Packed session: opened by a write in packed write mode. Its end
  // answers end_result; a failed end (end_result or lost files) is kept
  // for TakeUnreported, as the writer keeps it.
  bool session = false;
  kel::SessionEnd end_result;
  kel::SessionEnd unreported;
  // Runs as each end of a session does (a fault the end meets, as the
  // engine then tells it).
  std::function<void()> on_end;
  // Unmount calls the fake engine had seen at each end of a session.
  std::vector<int> unmounts_at_ends;
  // LetGoOfMount: its answer (the session it ends), and the Unmount calls
  // the fake engine had seen at each call.
  kel::SessionEnd let_go_result;
  std::vector<int> unmounts_at_let_go;
  // Extents given at close: from next_block, at most extent_blocks each.
  std::uint64_t next_block = 5000;
  std::uint32_t extent_blocks = 1000000;
  int writes = 0;
  // Bytes of files of the open session, by path.
  std::map<std::string, std::vector<std::uint8_t>> waiting;

  void reset() { *this = RecordingWriter{}; }
  std::vector<std::string> callsNamed(const std::string& prefix) const;
};

RecordingWriter& writer();
// The writer port over the recording writer.
const kel::UserDataWriter& recordingWriterPort();

}  // namespace handlertest
