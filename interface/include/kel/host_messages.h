// The host's messages: the one table of the "Error" and "Warning" texts a
// host reads. The README's Messages section is this table, row for row.
//
// A log line of levels 0 to 4 reaches the host under its level's word only
// when its text is a row of its kind; every other line is sent as "Trace"
// (its header's level NOTI) and kept whole in the trace file. A request
// that fails without saying any "Error" row says the row of a failure
// whose cause went to the trace, with its HRESULT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel {

// A row: the kind ("Error" or "Warning"), the text as the README writes it
// (`N` and `NN` a number, `PATH`, `DEVICE`, `FOLDER` and `NAME` parts of a
// name, `...` any text; a text that ends " ..." goes on with any text), the
// answer it goes with, the source that makes it, and when it is said.
struct HostMessage {
  const char* kind;
  const char* text;
  const char* answer;
  const char* made_in;
  const char* when;
};

std::span<const HostMessage> HostMessages();

// The text of a log line after its header and source
// ("[KSIM1] DRV_{ERR_} TID[..] ****[function:line] text"), trailing white
// space removed; a line of another form is its own text.
std::string_view LineText(std::string_view line);

// Whether a text matches a row's text, read as a pattern.
bool MatchesRow(const char* row_text, std::string_view text);

// The row of `kind` that the line's text is, or null.
const HostMessage* HostMessageOf(std::string_view kind, std::string_view line);

// The row said for a failed request that said no "Error" row: its HRESULT,
// what the code means, and the cause where one is known (the drive's
// failure of a command, in words).
std::string FailureUntold(std::int32_t hresult, const std::string& cause = {});

}  // namespace kel
