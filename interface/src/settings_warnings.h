// The "Warning" messages the interface sends at the engine's start about
// settings that are not taken as they stand, each saying what is taken
// instead.
#pragma once

#include <cstdint>
#include <string>

namespace kel {

// Sends one "Warning" message.
void WarnSetting(const std::string& text);

// A user's setting that holds the other kind of value (a text where a
// number belongs, or a number where a folder belongs) is read by none of
// its readers: one Warning for each, naming the value and what is taken.
void WarnMistypedSettings();

// "Write Buffer MB" above the largest buffer a writer takes, or too large
// for a buffer at all.
void WarnWriteBufferSize(std::uint32_t mb);

// "Debug File Directory Path" that names no folder this process can write
// while "Debug File Trace Level" asks for a trace file.
void WarnTraceFolder(const char* directory, std::uint32_t trace_level);

}  // namespace kel
