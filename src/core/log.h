// Diagnostic log lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in
// local time. Standard output belongs to the control channel, so nothing else
// may ever be logged there.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace core {

// The line for `message` at the local time `local`. A trailing newline in the
// message is dropped and any other line break becomes a blank, so one message
// is always exactly one line.
std::string FormatLogLine(const std::tm& local, std::string_view message);

// Writes the line for `message` at the current local time to standard error in
// a single write(), so lines from different threads never interleave. Errors
// writing the log are ignored: there is nowhere left to report them.
void Log(std::string_view message);

}  // namespace core
