#pragma once
// A notice from the configuration, shown framed on standard error before any
// test runs. All of its text comes from outside: its lines must neither act
// on the terminal nor pass for the program's own log records, and a long
// paragraph must not be wrapped by the terminal to its margin.
#include <cstddef>
#include <string>
#include <string_view>

namespace Avemo::CLI {

// The notice as console lines, each ended by a line feed:
// - every line break of it (LF, CR LF, CR, VT, FF, NEL, U+2028) ends a line,
//   and a paragraph separator (U+2029) leaves an empty line as well, so its
//   paragraphs read as they were written;
// - every other character that the printable-text filter refuses, and each
//   ill-formed UTF-8 sequence, shows as U+FFFD; a tab as blanks up to the
//   next multiple of eight columns;
// - each line is indented as a log record's further lines are
//   (kFurtherLineIndent), so that none of them starts at the margin where a
//   record starts, and wrapped at its blanks (inside a word only when the
//   word alone is too long) to fit in `columns` columns with its indent,
//   counting every character that a terminal may draw two columns wide as
//   two, so that a terminal of that width never wraps it itself;
// - empty lines, and lines of blanks, stay empty.
std::string noticeLines(std::string_view message, size_t columns);

} // namespace Avemo::CLI
