/*
 * Stands in for the real user-data writer behind kPort and logs each port call that goes through
 * note() as text. Open hands out a RecordingFile bound to the fake engine's last created file.
 * Outside packed mode its bytes go straight into the engine's node; in packed mode they wait in
 * g_writer until EndSessionRecording copies them over. The files and the port functions share the
 * one g_writer, which outlives the files, so a test can set results there beforehand and read the
 * log afterwards.
 */
#include "recording_writer.h"

#include "fake_engine.h"
#include "kel/scsi.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <functional>
#include <cstring>

namespace handlertest {

namespace {

RecordingWriter g_writer;

// The call with its phase; "!u" when the unmounting flag is set.
void note(const std::string& text) {
  const kel::DriveCommandContext c = kel::CurrentDriveCommandContext();
  g_writer.calls.push_back(text + "@" + std::to_string(c.Phase) + (c.Unmounting ? "!u" : ""));
}

class RecordingFile final : public kel::WriterFile {
 public:
  // The packed mode is read once here, so a later change of mode leaves an open file as it is.
  explicit RecordingFile(std::string path)
      : path_(std::move(path)), packed_(RuvoCtrlVolume::getPackedWriteMode()) {}
  ~RecordingFile() override {
    // Goes into the log without note(), so it carries no "@phase".
    if (!closed_) g_writer.calls.push_back("Drop");
  }

  void Seek(std::int64_t pointer) override { pointer_ = pointer; }
  std::uint32_t SetEndOfFile() override {
    note("SetEndOfFile(" + std::to_string(pointer_) + ")");
    // Close and PackedPieces work from this size, and Write never changes it. The node is refilled
    // with zeros, so bytes written to it earlier are gone.
    size_ = static_cast<std::uint64_t>(pointer_);
    if (fakeengine::Node* n = node()) {
      n->size = size_;
      n->data.assign(size_, 0);
    }
    return 0;
  }
  std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* written) override {
    note("Write(" + std::to_string(length) + ")");
    *written = 0;
    // The count runs over the writes of all files and includes failed ones. With fail_write_at 3
    // the third Write fails, whichever file it goes to; 0 never matches, as the count is raised
    // first.
    if (++g_writer.writes == g_writer.fail_write_at) return fail(g_writer.write_error);
    if (g_writer.write_takes_nothing) return 0;
    std::vector<std::uint8_t>& target = packed_ ? g_writer.waiting[path_] : bytes();
    const auto at = static_cast<std::size_t>(pointer_);
    // A gap left by Seek becomes zeros: 4 bytes at pointer 10 of an empty file give 14 bytes.
    if (target.size() < at + length) target.resize(at + length);
    std::memcpy(target.data() + at, data, length);
    // These three steps depend on their order: a new session starts counting at 0, the file notes
    // its start, and only then is the session marked open. If the first file's Close adds 3
    // blocks, a file first written after that starts at 3.
    if (packed_ && !g_writer.session) g_writer.session_blocks = 0;
    if (packed_ && !started_) start_ = g_writer.session_blocks, started_ = true;
    if (packed_) g_writer.session = true;
    pointer_ += length;
    *written = length;
    return 0;
  }
  std::uint32_t Read(void* data, std::uint32_t length, std::uint32_t* read) override {
    note("Read(" + std::to_string(length) + ")");
    // Reads the node, not the waiting bytes, so a packed file reads as zeros until its session
    // ends.
    const std::vector<std::uint8_t>& from = bytes();
    const auto at = static_cast<std::size_t>(pointer_);
    const std::size_t n = at < from.size() ? std::min<std::size_t>(length, from.size() - at) : 0;
    if (n) std::memcpy(data, from.data() + at, n);
    pointer_ += static_cast<std::int64_t>(n);
    *read = static_cast<std::uint32_t>(n);
    return 0;
  }
  std::uint32_t Flush() override {
    note("Flush");
    return 0;
  }
  std::uint32_t SetFileTime(std::uint64_t c, std::uint64_t a, std::uint64_t m) override {
    note("SetFileTime(" + std::to_string(c) + "," + std::to_string(a) + "," + std::to_string(m) + ")");
    return 0;
  }
  std::uint32_t Close() override {
    note("Close");
    // Set before any failure is answered, so a failed Close does not also log "Drop".
    closed_ = true;
    if (packed_ && started_ && !g_writer.packed_blocks.empty()) {
      g_writer.session_blocks += g_writer.packed_blocks.front();
      g_writer.packed_blocks.pop_front();
    }
    if (g_writer.close_result) return fail(g_writer.close_result);
    if (fakeengine::Node* n = node()) {
      n->extents.clear();
      // Rounds up to blocks of 2048 bytes: 2049 bytes take 2 blocks. With extent_blocks 2, a file
      // of 5 blocks gets pieces of 2, 2 and 1. extent_blocks must be above 0 for the loop to end.
      std::uint64_t blocks = (size_ + 2047) / 2048;
      while (blocks > 0) {
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, g_writer.extent_blocks));
        n->extents.push_back({g_writer.next_block, take});
        g_writer.next_block += take;
        blocks -= take;
      }
    }
    return 0;
  }
  void PostponeFlushAtClose() override { note("PostponeFlushAtClose"); }
  std::uint32_t LastWin32Error() const override { return last_; }
  std::uint32_t PackedStart(std::uint64_t* blocks) override {
    if (g_writer.packed_start_fail || !packed_ || !started_) return 1;
    *blocks = start_;
    return 0;
  }
  // A packed file's data as one piece from its start.
  std::uint32_t PackedPieces(std::vector<kel::PackedPiece>* pieces) override {
    pieces->clear();
    if (packed_ && size_ > 0) pieces->push_back({0, (size_ + 2047) / 2048});
    return 0;
  }

 private:
  fakeengine::Node* node() { return fakeengine::engine().find(path_); }
  std::vector<std::uint8_t>& bytes() {
    static std::vector<std::uint8_t> none;
    fakeengine::Node* n = node();
    return n ? n->data : none;
  }
  std::uint32_t fail(std::uint32_t code) {
    last_ = code;
    return 0x82000001u;
  }
  std::string path_;
  bool packed_;
  std::int64_t pointer_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t last_ = 0;
  bool closed_ = false;
  bool started_ = false;  // a packed file's first write placed it in the session
  std::uint64_t start_ = 0;
};

// The name is only logged; the engine must have created the file before this call.
std::uint32_t Open(const std::u16string& stored, std::uint32_t access, std::uint32_t disposition,
                   std::uint32_t attributes, std::unique_ptr<kel::WriterFile>* out, std::uint32_t* win32) {
  std::string name(stored.begin(), stored.end());
  char text[96];
  std::snprintf(text, sizeof text, ",0x%08X,%u,0x%X)", access, disposition, attributes);
  note("Open(" + name + text);
  *win32 = g_writer.open_result ? g_writer.open_error : 0;
  if (g_writer.open_result) return g_writer.open_result;
  *out = std::make_unique<RecordingFile>(fakeengine::engine().last_created);
  return 0;
}

bool SessionOpen() { return g_writer.session; }

bool NextPackedStart(std::uint64_t* blocks) {
  if (!g_writer.session) return false;
  *blocks = g_writer.session_blocks;
  return true;
}

kel::SessionEnd EndSessionRecording(const std::function<void()>& before_record);

kel::SessionEnd EndSession() { return EndSessionRecording({}); }

// Runs `before_record` once the files have their data, when the end gives
// it to every file (end_result lost none and failed nothing).
kel::SessionEnd EndSessionRecording(const std::function<void()>& before_record) {
  note("EndSession");
  // Counted before anything else happens, so a test can tell whether an unmount came ahead of this
  // end.
  g_writer.unmounts_at_ends.push_back(fakeengine::engine().count(kSlotUnmount));
  for (auto& [path, data] : g_writer.waiting)
    if (fakeengine::Node* n = fakeengine::engine().find(path)) {
      n->data = data;
      // Fits the data to the node's size: 60 waiting bytes in a node of 100 get 40 zeros behind
      // them.
      n->data.resize(n->size, 0);
    }
  g_writer.waiting.clear();
  g_writer.session = false;
  g_writer.session_blocks = 0;
  if (g_writer.on_end) g_writer.on_end();
  // Read after on_end, so the hook can still set the result of this very end.
  const kel::SessionEnd e = g_writer.end_result;
  if (!e.Failed() && before_record) before_record();
  if (e.Failed()) {
    // Failed ends add up until they are taken: the first nonzero code stays, while the lost files
    // are summed.
    if (g_writer.unreported.Win32 == 0) g_writer.unreported.Win32 = e.Win32;
    g_writer.unreported.LostFiles += e.LostFiles;
    g_writer.unreported.Lost.insert(g_writer.unreported.Lost.end(), e.Lost.begin(), e.Lost.end());
  }
  return e;
}

std::uint32_t DrainSession() {
  note("DrainSession");
  if (g_writer.on_drain) g_writer.on_drain();
  // Looks at the session after on_drain, so a hook that closes it makes the answer 0.
  return g_writer.session ? g_writer.drain_result : 0;
}

kel::SessionEnd TakeUnreported() {
  const kel::SessionEnd e = g_writer.unreported;
  g_writer.unreported = {};
  return e;
}

kel::SessionEnd LetGoOfMount() {
  note("LetGoOfMount");
  g_writer.unmounts_at_let_go.push_back(fakeengine::engine().count(kSlotUnmount));
  g_writer.session = false;
  // The waiting bytes are dropped without reaching their nodes, unlike at EndSession.
  g_writer.waiting.clear();
  return g_writer.let_go_result;
}

const kel::UserDataWriter kPort = [] {
  kel::UserDataWriter w{Open, SessionOpen, EndSession, TakeUnreported};
  w.NextPackedStart = NextPackedStart;
  w.DrainSession = DrainSession;
  w.LetGoOfMount = LetGoOfMount;
  w.EndSessionRecording = EndSessionRecording;
  return w;
}();

}  // namespace

RecordingWriter& writer() { return g_writer; }
const kel::UserDataWriter& recordingWriterPort() { return kPort; }

std::vector<std::string> RecordingWriter::callsNamed(const std::string& prefix) const {
  std::vector<std::string> out;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

}  // namespace handlertest
