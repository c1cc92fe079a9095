// The request loop driven end to end over the fake operation table.
#include "support/threads.h"
#include "kel/debug.h"
#include "kel/entry.h"
#include "kel/errors.h"
#include "kel/kel_interface.h"
#include "support/loop_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using looptest::engine;
using looptest::handlerCalls;
using looptest::line;
using looptest::LoopHarness;

namespace {
// The entry point returns 16 bits while Run returns a full HRESULT. For example 0x80070057 becomes
// 0x0057, which is 87.
std::uint16_t low16(HRESULT hr) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(hr)); }
}  // namespace

TEST(LoopRun, UnmountVolumeAnswersSuccessThenShutdown) {
  LoopHarness h;
  // The "Check" after the unmount is there to show that it is not read.
  h.setInput(line(41, "UnmountVolume") + line(42, "Check"));
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(h.elements(), (std::vector<std::string>{
                              "<KelSuccess SequenceNumber=\"41\"></KelSuccess>",
                              "<Shutdown SequenceNumber=\"41\"></Shutdown>"}));
  auto calls = engine().callsSnapshot();
  // Looked up and not compared as a whole list, because the loop may call other operations around
  // the unmount.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Unmount(true)"), calls.end());
  EXPECT_TRUE(handlerCalls().empty());  // the line after the unmount is not read
  // The unmount ran with the request's sequence number, phase 2, unmounting.
  EXPECT_EQ(engine().unmount_context.SequenceNumber, 41u);
  EXPECT_EQ(engine().unmount_context.Phase, 2u);
  EXPECT_EQ(engine().unmount_context.Unmounting, 1u);
}

TEST(LoopRun, FailedUnmountIsOnlyLogged) {
  LoopHarness h;
  // The fake's 16 is turned into a Windows code on its way to the log, where it appears as 170.
  // The host still gets success and shutdown, and the loop's result stays 0.
  engine().unmount_result = 16;  // busy
  h.setInput(line(7, "UnmountVolume"));
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(h.elements(), (std::vector<std::string>{"<KelSuccess SequenceNumber=\"7\"></KelSuccess>",
                                                    "<Shutdown SequenceNumber=\"7\"></Shutdown>"}));
  ASSERT_FALSE(engine().log_texts.empty());
  // Checks the last line, so the failure must be the final thing logged, whatever was logged
  // before it.
  EXPECT_EQ(engine().log_texts.back(), u"KelInterface_Error=170");
}

TEST(LoopRun, OpcodesTheLoopDoesNotServeEndItWith1359) {
  for (const char* op : {"WriteStream", "ReadStream", "GetOperation", "SetSecurity", "ReadCallback"}) {
    LoopHarness h;
    // The "Check" in front shows that the loop was serving requests until it met the opcode, and
    // the unmount behind it that nothing more is read afterwards.
    h.setInput(line(3, "Check") + line(4, op) + line(5, "UnmountVolume"));
    EXPECT_EQ(h.run(), 1359) << op;
    EXPECT_EQ(handlerCalls(), (std::vector<std::string>{"Check(3,/dev/sd1A2B)"})) << op;
    EXPECT_EQ(h.rawOutput(), "") << op;  // no answer, no "Shutdown"
  }
  // Callbacks with their attributes, when no handler waits for them.
  const std::string callbacks[] = {
      line(1, "FailureCallback", "ErrorCode=\"5\""),
      line(1, "OpenFragmentFileCallback", "IOSize=\"65536\""),
      line(1, "WriteCallback", "FragmentFileSize=\"10\" BytesToWrite=\"10\""),
  };
  // These lines carry the attributes their opcodes need, so they parse. It is the loop that
  // refuses them, with 1359 and not a parse result.
  for (const auto& c : callbacks) {
    LoopHarness h;
    h.setInput(c);
    EXPECT_EQ(h.run(), 1359) << c;
    EXPECT_EQ(h.rawOutput(), "");
  }
}

TEST(LoopRun, AnOpcodeWithoutHandlerInThisBuildIsNotServed) {
  LoopHarness h;
  // Takes the handlers away after the harness is set up. The request still parses, and a known
  // opcode without a handler ends the loop just as an unserved one does.
  kel::SetRequestHandlers(nullptr);
  h.setInput(line(3, "GetVolumeInfo"));
  EXPECT_EQ(h.run(), 1359);
  EXPECT_EQ(h.rawOutput(), "");
}

// Lines that do not parse end the loop with the parser's result and without
// "Shutdown"; the function's full result is checked through Run.
TEST(LoopRun, LinesThatDoNotParseEndTheLoopWithTheParseResult) {
  // The names with references are decoded twice: XML turns "&amp;#0;" into "&#0;", and the name
  // decoder then reads the reference. 55357 is 0xD83D, half of a surrogate pair. 65601 is 65536 +
  // 65, so a decoder that cut it to 16 bits would wrongly take it for "A". In the number case,
  // 4294967296 is one more than 32 bits hold.
  struct Case {
    const char* what;
    // A std::string and no C string, because one case has a NUL inside. Its explicit length, 65,
    // counts the NUL and the newline, and has to be changed along with the text.
    std::string input;
    // The full 32-bit result. The entry point cuts it to 16 bits, so different failures could look
    // alike there; that is why both ways are run.
    HRESULT hr;
  } cases[] = {
      {"end of input", "", platform::kSaxErrNoElements},
      {"blank line", "\n" + line(1, "UnmountVolume"), platform::kSaxErrNoElements},
      {"bad xml", "<ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"Check\">\n",
       platform::kSaxErrNoElements},
      {"mismatched tag", "<ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"Check\"></File>\n",
       platform::kSaxErrTagMismatch},
      {"unknown element", "<Request SequenceNumber=\"1\" Opcode=\"Check\"/>\n", kel::kHrInvalidRequest},
      {"unknown opcode", line(1, "check"), kel::kHrInvalidRequest},
      {"missing sequence number", "<ArchiveFileSystemOperation Opcode=\"Check\"/>\n",
       platform::kSaxErrAttrMissing},
      {"missing opcode", "<ArchiveFileSystemOperation SequenceNumber=\"1\"/>\n",
       platform::kSaxErrAttrMissing},
      {"restore without TrackProgress",
       line(1, "Restore", "BlockNumber=\"1\" FragmentOffset=\"0\" Length=\"5\""),
       platform::kSaxErrAttrMissing},
      {"unconvertible number", line(1, "Format", "VolumeID=\"v\" Replica=\"two\""),
       kel::kHrTypeMismatch},
      {"number out of range", line(1, "RollbackMount", "SlotNumber=\"4294967296\" MetaDataFE_LSN=\"1\" FsdLsn=\"2\""),
       kel::kHrOverflow},
      {"text in a request without text", line(1, "GetVolumeInfo", "", " "), kel::kHrInternalError},
      {"File with another opcode", line(1, "Delete", "Name=\"a\" Generation=\"1\" Version=\"1\" KernelInterface=\"0\" BlockNumber=\"0\"",
                                         "<File Name=\"x\" Fragment=\"0\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\"/>"),
       kel::kHrInvalidRequest},
      {"second File", line(1, "Verify", "",
                           "<File Name=\"x\" Fragment=\"0\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\"/>"
                           "<File Name=\"x\" Fragment=\"0\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\"/>"),
       kel::kHrInvalidRequest},
      {"nested root", line(1, "Check", "", "<ArchiveFileSystemOperation SequenceNumber=\"2\" Opcode=\"Check\"/>"),
       kel::kHrInvalidRequest},
      {"File missing Fragment", line(1, "Verify", "", "<File Name=\"x\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\"/>"),
       platform::kSaxErrAttrMissing},
      {"name with NUL reference", line(1, "ReadDirectory", "Name=\"a&amp;#0;\""), kel::kHrInvalidName},
      {"name with unpaired surrogate", line(1, "ReadDirectory", "Name=\"a&amp;#55357;\""), kel::kHrInvalidName},
      {"NUL byte in a line",
       std::string("<ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"Ch\0eck\"/>\n", 65),
       platform::kSaxErrInvalidToken},
      {"name with reference above 65535", line(1, "ReadDirectory", "Name=\"a&amp;#65601;\""), kel::kHrInvalidName},
  };
  for (const auto& c : cases) {
    LoopHarness h;
    h.setInput(c.input);
    {
      // Lives in a block of its own, so that this interface is gone before the same input goes
      // through the entry point.
      CKelInterface itf;
      kel::SetCurrentInterface(&itf);
      ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
      EXPECT_EQ(itf.Run("/dev/sd1"), c.hr) << c.what;
      // Clears the pointer while the interface still exists, so nothing can reach it after the
      // block.
      kel::SetCurrentInterface(nullptr);
    }
    // A line is parsed to its end before it is served, so a fault late in the line, such as a
    // second File, also keeps the handler from running.
    EXPECT_TRUE(handlerCalls().empty()) << c.what;
    EXPECT_EQ(h.rawOutput(), "") << c.what;
    // Through the entry point: the low 16 bits.
    LoopHarness h2;
    h2.setInput(c.input);
    EXPECT_EQ(h2.run(), low16(c.hr)) << c.what;
  }
}

TEST(LoopRun, UnusedAttributesAreIgnoredAndCheckMayCarryText) {
  LoopHarness h;
  // White space inside "Check" and the carriage return before the newline are both accepted, while
  // the same kind of text in "GetVolumeInfo" ends the loop in the test above.
  h.setInput(
      "<ArchiveFileSystemOperation Extra=\"1\" SequenceNumber=\"5\" Opcode=\"Check\" Name=\"zz\"> "
      "\t</ArchiveFileSystemOperation>\r\n" +
      line(6, "Recognise", "", " x ") + line(7, "GetVolumeInfo", "Bogus=\"&lt;\"") +
      line(8, "UnmountVolume", "Name=\"n\""));
  EXPECT_EQ(h.run(), 0);
  // "Recognise" shows up as a Check call, since the two opcodes share a handler.
  EXPECT_EQ(handlerCalls(), (std::vector<std::string>{"Check(5,/dev/sd1A2B)", "Check(6,/dev/sd1A2B)",
                                                      "GetVolumeInfo(7)"}));
}

TEST(LoopRun, EveryServedOpcodeReachesItsHandlerWithItsParameters) {
  // The name is escaped twice. XML leaves "f&amp;", and the name decoder makes "f&" of it; the
  // backslashes become slashes.
  const std::string file = "<File Name=\"dir\\sub\\f&amp;amp;\" Fragment=\"3\" Generation=\"4\" Version=\"5\" KernelInterface=\"6\"/>";
  LoopHarness h;
  h.setInput(
      line(1, "Check") + line(2, "Recognise") +
      line(3, "Format", "VolumeID=\"a&amp;amp;b\\c\" Replica=\"9\"") +
      line(4, "Archive", "BlockNumber=\"18446744073709551615\" CreationTime=\"116444736000000000\" ModificationTime=\"116445600000000000\"", file) +
      line(5, "Restore", "BlockNumber=\"1\" FragmentOffset=\"100\" Length=\"200\" TrackProgress=\"-1\"",
           "<File Name=\"r\" Fragment=\"0\" Generation=\"7\" Version=\"8\" KernelInterface=\"0\"/>") +
      line(6, "Verify", "", "<File Name=\"v\\w\" Fragment=\"0\" Generation=\"1\" Version=\"2\" KernelInterface=\"0\"/>") +
      line(7, "Rename", "Name=\"a&amp;amp;b\" NewName=\"t&amp;#9;u\\v\" OldGeneration=\"1\" OldVersion=\"2\" NewGeneration=\"3\" NewVersion=\"4\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      line(8, "Delete", "Name=\"x&amp;#38;#65;\" Generation=\"11\" Version=\"12\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      line(9, "CreateDirectory", "Name=\"/d\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      line(10, "RenameDirectory", "Name=\"/d\" NewName=\"/e\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      line(11, "DeleteDirectory", "Name=\"/e\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      line(12, "Sync", "Reason=\"Sync&amp;amp;Time\" BlockNumber=\"1\" Bytes=\"2\" Generation=\"3\"") +
      line(13, "ReadDirectory", "Name=\"a\\b&amp;#1;\"") + line(14, "GetVolumeInfo") +
      line(15, "GetRollbackInfo") +
      line(16, "RollbackMount", "SlotNumber=\"2\" MetaDataFE_LSN=\"300\" FsdLsn=\"400\"") +
      line(17, "UpdateArchiveInfo", "Name=\"p\\q&amp;#233;\"") +
      // Archive without its File child keeps the previous request's name and numbers.
      line(18, "Archive", "BlockNumber=\"5\" CreationTime=\"0\" ModificationTime=\"1\"") +
      line(19, "UnmountVolume"));
  EXPECT_EQ(h.run("/dev/sdABC"), 0);
  // What the less obvious rows show: VolumeID and Reason are decoded by XML alone and keep
  // "&amp;". "x&amp;#38;#65;" becomes "x&#65;" and is not decoded again. Backslashes turn into
  // slashes in File and UpdateArchiveInfo names but stay in ReadDirectory and in Rename's NewName.
  // Times arrive in seconds since 1970: 116445600000000000 less 116444736000000000 is 864000000000
  // units of 100 ns, or 86400 seconds. Verify gets 0 for offset and length although Restore just
  // before it had 100 and 200.
  const std::vector<std::string> want = {
      "Check(1,/dev/sdABC)",
      "Check(2,/dev/sdABC)",
      "Format(3,[a&amp;b\\c],9)",
      "Archive(4,[dir/sub/f&],3,4,5,6,18446744073709551615,1,86400)",  // the epoch kept as its next second
      "Restore(5,[r],7,8,100,200)",
      "Restore(6,[v/w],1,2,0,0)",
      "Rename(7,[a&b],[t\tu\\v],1,2,3,4)",
      "Delete(8,[x&#65;],11,12)",
      "CreateDirectory(9,[/d])",
      "RenameDirectory(10,[/d],[/e])",
      "DeleteDirectory(11,[/e])",
      "Sync(12,/dev/sdABC,[Sync&amp;Time])",
      "ReadDirectory(13,[a\\b\x01])",
      "GetVolumeInfo(14)",
      "GetRollbackInfo(15,/dev/sdABC)",
      "RollbackMount(16,2,300,400)",
      "UpdateArchiveInfo(17,[p/q\xC3\xA9])",
      "Archive(18,[p/q\xC3\xA9],0,3,12,0,5,0,1)",  // Generation left by Sync
  };
  // In the last row Generation 3 comes from Sync, Version 12 from Delete, and the name from
  // UpdateArchiveInfo. One comparison of the whole list also fixes the order of the calls.
  EXPECT_EQ(handlerCalls(), want);
}

// A handler that waits for a callback reads the following lines itself and
// queues the others; the loop serves them in arrival order before new input.
TEST(LoopRun, QueuedRequestsAreServedInArrivalOrderBeforeNewInput) {
  LoopHarness h;
  std::vector<std::string> seen_by_handler;
  // Runs as part of the "Archive" handler. Parsing replaces the interface's current request, so a
  // handler that still needs values of its own request has to copy them before it parses the next
  // line.
  looptest::archive_hook = [&](CKelInterface& itf) {
    for (;;) {
      // Inside a lambda a failing ASSERT leaves the lambda and not the test, so the loop would
      // carry on after the handler.
      ASSERT_EQ(itf.ParseRequest(), S_OK);
      const auto& r = itf.Request();
      seen_by_handler.push_back(std::to_string(r.SequenceNumber));
      if (r.Opcode == kel::kOpWriteCallback) {
        EXPECT_EQ(r.Params.FragmentFileSize, 4096u);
        EXPECT_EQ(r.Params.BytesToWrite, 512u);
        // The awaited callback is used up here and not queued; in the queue it would reach the
        // loop, which answers callbacks with 1359.
        break;
      }
      // Keeps the request just parsed for the loop. Without this call it would be lost at the next
      // ParseRequest.
      itf.QueueRequest();
    }
    // Requests 2, 3 and 4 wait; the callback 5 does not count, and 6 has not been read yet.
    EXPECT_EQ(itf.PendingCount(), 3u);
  };
  const std::string file = "<File Name=\"f\" Fragment=\"0\" Generation=\"1\" Version=\"1\" KernelInterface=\"0\"/>";
  // Request 6 stands behind the callback, so it is still in the input when the handler returns. It
  // has to come after the three queued ones.
  h.setInput(line(1, "Archive", "BlockNumber=\"0\" CreationTime=\"0\" ModificationTime=\"0\"", file) +
             line(2, "Check") + line(3, "ReadDirectory", "Name=\"/q\"") + line(4, "GetVolumeInfo") +
             line(5, "WriteCallback", "FragmentFileSize=\"4096\" BytesToWrite=\"512\"") +
             line(6, "ReadDirectory", "Name=\"/later\"") + line(7, "UnmountVolume"));
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(seen_by_handler, (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(handlerCalls(),
            (std::vector<std::string>{"Archive(1,[f],0,1,1,0,0,0,0)", "Check(2,/dev/sd1A2B)",
                                      "ReadDirectory(3,[/q])", "GetVolumeInfo(4)",
                                      "ReadDirectory(6,[/later])"}));
  auto e = h.elements();
  // ASSERT guards the index below. The two elements are the unmount's success and the shutdown;
  // the fake handlers write none.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1], "<Shutdown SequenceNumber=\"7\"></Shutdown>");
}

TEST(LoopRun, LongLineIsReadInSeveralReadsAsOneDocument) {
  LoopHarness h;
  // The padding makes the line too long for a single read, in an attribute that the parser
  // ignores.
  const std::string pad(10000, 'p');
  h.setInput(line(1, "Check", "Pad=\"" + pad + "\"") +
             line(2, "ReadDirectory", "Name=\"/" + std::string(9000, 'n') + "\"") +
             line(3, "UnmountVolume"));
  EXPECT_EQ(h.run(), 0);
  ASSERT_EQ(handlerCalls().size(), 2u);
  EXPECT_EQ(handlerCalls()[0], "Check(1,/dev/sd1A2B)");
  // Comparing the full 9000 letters shows that no byte is lost or doubled where two reads meet.
  EXPECT_EQ(handlerCalls()[1], "ReadDirectory(2,[/" + std::string(9000, 'n') + "])");
}

TEST(LoopRun, LastLineWithoutNewlineStillParses) {
  LoopHarness h;
  std::string input = line(1, "Check") + line(2, "UnmountVolume");
  // Drops the newline of "UnmountVolume", so the line is ended by the end of the input.
  input.pop_back();
  h.setInput(input);
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(h.elements().size(), 2u);
}

TEST(LoopRun, HandlerMaySetStopAndTheLoopEndsWithShutdown) {
  LoopHarness h;
  // The stop flag is looked at once the handler has returned: request 10 stays unread, and
  // "Shutdown" carries the number of the last request served, 9.
  looptest::archive_hook = [](CKelInterface& itf) { itf.SetStop(); };
  const std::string file = "<File Name=\"f\" Fragment=\"0\" Generation=\"1\" Version=\"1\" KernelInterface=\"0\"/>";
  h.setInput(line(9, "Archive", "BlockNumber=\"0\" CreationTime=\"0\" ModificationTime=\"0\"", file) +
             line(10, "Check"));
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(h.elements(), (std::vector<std::string>{"<Shutdown SequenceNumber=\"9\"></Shutdown>"}));
  EXPECT_EQ(handlerCalls().size(), 1u);
}

TEST(LoopRun, AnInputStreamErrorEndsTheLoopWithAReadFault) {
  LoopHarness h;
  // Opening a folder for reading works on Linux, and it is the first read that fails. That gives a
  // stream error without a special stream.
  std::FILE* dir = std::fopen(h.dir().c_str(), "r");  // reading a folder fails
  ASSERT_NE(dir, nullptr);
  kel::SetRequestStream(dir);
  {
    CKelInterface itf;
    ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
    // A read error has its own result and must not pass for the end of the input, which gives
    // kSaxErrNoElements.
    EXPECT_EQ(itf.Run("/dev/sd1"), kel::HResultFromWin32Code(ERROR_READ_FAULT));
  }
  // The loop's stream is set back before the file is closed, so no closed stream stays behind for
  // later use.
  kel::SetRequestStream(nullptr);
  std::fclose(dir);
  EXPECT_EQ(h.rawOutput(), "");
}

// Elements of the loop and debug lines of other threads share standard
// output without mixing inside an element.
TEST(LoopRun, ElementsFromSeveralThreadsNeverInterleave) {
  // A warning the host reads: its text goes on with any characters.
  static const std::string kWarning = "Link VDS Metadata File Location=0x";
  LoopHarness h;
  looptest::archive_hook = [](CKelInterface& itf) {
    // Three writers of debug lines run while the handler's own thread sends responses, so both
    // paths to standard output compete.
    std::vector<kel_test::Thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([t] {
        // Each thread has its own letter and length, 700 "a", 750 "b" and 800 "c", so an element
        // with a piece of another in it equals none of the expected texts.
        const std::string text = kWarning + std::string(700 + 50 * t, static_cast<char>('a' + t));
        for (int i = 0; i < 100; ++i) SendDebugStringA(4, text.c_str());
      });
    // Sent while the threads write, not after them; joining first would leave the two kinds of
    // output nothing to mix.
    for (int i = 0; i < 100; ++i) kel::CServiceSuccessResponse(itf.Request().SequenceNumber).Send();
    // The handler has to wait for the threads, so that their lines are written before the loop
    // goes on to "UnmountVolume" and the output is read.
    for (auto& th : threads) th.join();
  };
  const std::string file = "<File Name=\"f\" Fragment=\"0\" Generation=\"1\" Version=\"1\" KernelInterface=\"0\"/>";
  h.setInput(line(3, "Archive", "BlockNumber=\"0\" CreationTime=\"0\" ModificationTime=\"0\"", file) +
             line(4, "UnmountVolume"));
  EXPECT_EQ(h.run(), 0);
  int success = 0, debug = 0;
  for (const auto& e : h.elements()) {
    if (e == "<KelSuccess SequenceNumber=\"3\"></KelSuccess>") {
      ++success;
      continue;
    }
    if (e == "<KelSuccess SequenceNumber=\"4\"></KelSuccess>" ||
        e == "<Shutdown SequenceNumber=\"4\"></Shutdown>")
      continue;
    // An element must equal one of the three warnings from its start tag to its end tag; a mere
    // search for the text would let a torn one pass.
    bool known = false;
    for (int t = 0; t < 3; ++t)
      known |= e == "<Warning SequenceNumber=\"0\">" + kWarning +
                        std::string(700 + 50 * t, static_cast<char>('a' + t)) + "</Warning>";
    // Shows the first 80 characters, since a broken element could be very long.
    ASSERT_TRUE(known) << e.substr(0, 80);
    ++debug;
  }
  EXPECT_EQ(success, 100);
  // Three threads with 100 lines each. The exact counts show that no element was dropped, which
  // the comparison above cannot tell.
  EXPECT_EQ(debug, 300);
}

namespace {

// The request lines of the README's reference: the lines of its section
// "## Requests" that are a request and nothing else (the example session's
// lines carry "-> " in front).
std::vector<std::string> readme_requests() {
  // A README that cannot be opened gives an empty list, which the caller's ASSERT on the count
  // reports.
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> out;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    // A second-level heading switches the section on or off. "### " does not start with "## ", so
    // subsections stay inside.
    if (l.rfind("## ", 0) == 0) inside = l == "## Requests";
    // Four spaces of indentation mark the request lines and are cut off, because the loop is given
    // the bare element.
    if (inside && l.rfind("    <ArchiveFileSystemOperation ", 0) == 0) out.push_back(l.substr(4));
  }
  return out;
}

std::string opcode_of(const std::string& request) {
  // 8 is the length of Opcode=" including the quote, so "at" is the first letter of the word, and
  // the next quote ends it. The request must have the attribute, since the result of find is used
  // as it is.
  const std::size_t at = request.find("Opcode=\"") + 8;
  return request.substr(at, request.find('"', at) - at);
}

}  // namespace

// Each request of the README's reference parses with the attributes it
// shows and is served (its handler is called, "UnmountVolume" answers);
// every opcode word the reference leaves out is not served.
TEST(LoopRun, TheReadmesRequestReferenceIsWhatTheLoopServes) {
  const std::vector<std::string> requests = readme_requests();
  // Without a lower limit, a README whose section was renamed would give no requests, and the loop
  // below would pass without testing anything.
  ASSERT_GE(requests.size(), 17u) << "the README's request reference is missing";
  std::set<std::string> listed;
  for (const std::string& r : requests) {
    const std::string op = opcode_of(r);
    listed.insert(op);
    LoopHarness h;
    // An unmount is added so that the loop can end with 0; a request that is itself the unmount
    // needs none. A result of 0 therefore means that the README's line parsed and was served.
    h.setInput(r + "\n" + (op == "UnmountVolume" ? "" : line(99, "UnmountVolume")));
    EXPECT_EQ(h.run(), 0) << r << "\n" << h.rawOutput();
    if (op == "UnmountVolume") {
      // The unmount has no entry in the handler calls, so its answer is what shows that it was
      // served.
      EXPECT_EQ(h.elements().front().rfind("<KelSuccess", 0), 0u) << r;
      continue;
    }
    ASSERT_EQ(handlerCalls().size(), 1u) << r;
    // "Recognise" is served by Check's handler, "Verify" by Restore's.
    const std::string handler = op == "Recognise" ? "Check" : op == "Verify" ? "Restore" : op;
    // The bracket is part of the prefix: without it "Rename" would also match a call of
    // "RenameDirectory(".
    EXPECT_EQ(handlerCalls().front().rfind(handler + "(", 0), 0u) << r << ": " << handlerCalls().front();
  }
  // "Recognise" is named in Check's entry.
  listed.insert("Recognise");
  // Goes through the opcode numbers 1 to 26. A new opcode above that range needs the limit raised,
  // or it is not compared with the README.
  for (std::uint32_t op = 1; op <= 26; ++op) {
    std::u16string word16 = kel::OpcodeWord(op);
    // Copies unit by unit, which is right for plain ASCII words.
    const std::string word(word16.begin(), word16.end());
    if (listed.count(word)) continue;
    LoopHarness h;
    h.setInput(line(1, word));
    // Any result but 0 will do, and not just 1359: the word is sent without attributes, so some of
    // these requests may already fail in the parser.
    EXPECT_NE(h.run(), 0) << word;
    EXPECT_TRUE(handlerCalls().empty()) << word;
    EXPECT_EQ(h.rawOutput(), "") << word << " is answered, but the README does not list it";
  }
}
