#pragma once
// The text of one log record. Its format is the program's own; what the
// format's conversions put in (a service's answer, a configuration notice, a
// server's name, an error's cause from a peer) may come from outside, and
// must never make a record look like more than one.
#include <cstdarg>
#include <optional>
#include <string>

namespace Avemo::CLI {

// printf-style, with the text of every conversion made printable on the line
// it stands on (LineBreaks::Marked: a line break shows as a mark, any other
// control as U+FFFD) while the format's own text, line breaks included,
// stays. Nothing when the format cannot be applied to the arguments.
std::optional<std::string> formatRecordMessage(const char* format, va_list args);

// What a record's further lines begin with on the console: nothing but a
// record's first line starts at the margin.
inline constexpr const char* kFurtherLineIndent = "    ";

// A record as console lines: the head, then the message whose later lines
// (there are some only where the format itself breaks the line) are indented
// by kFurtherLineIndent, so that no line but a record's first starts at the
// margin; ends with a line feed.
std::string recordLines(const std::string& head, const std::string& message);

} // namespace Avemo::CLI
