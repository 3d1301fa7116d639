#pragma once
// Texts from outside (a web service's answer, a configuration, a test
// server's reply) end up on terminals and inside every output format. A
// control character there can move the cursor, clear the screen, retitle the
// window or recolour what follows, and a stray byte can start such a
// sequence, so such text is checked, or cleaned, before it is shown.
#include <string>
#include <string_view>

namespace Avemo {

// What becomes of line breaks and tabs. Refused: a single value (a name, an
// id, a URL) must not forge new lines, so they are not printable. Kept: a
// multi-line message keeps its lines (a line feed, or a carriage return right
// before one) and tabs. Marked: text quoted inside a line of the program's
// own keeps its tabs, and every line break (LF, CR LF, CR, VT, FF, NEL, the
// line and paragraph separators) is shown as one visible mark, U+21B5, so
// that it never starts a line.
enum class LineBreaks { Refused, Kept, Marked };

// True when the text is well-formed UTF-8 without control characters (C0,
// DEL, C1), without the line and paragraph separators (U+2028, U+2029) and
// without the explicit direction controls that reorder what follows them on
// the line.
bool isPrintableText(std::string_view text, LineBreaks lineBreaks = LineBreaks::Refused);

// The text with every character that isPrintableText refuses, and every
// ill-formed UTF-8 sequence, replaced by U+FFFD (line breaks by their mark
// when Marked); a printable text comes back unchanged.
std::string printableText(std::string_view text, LineBreaks lineBreaks = LineBreaks::Refused);

// The text as printableText shows it (line breaks Marked), in double quotes,
// at most maxCharacters characters of it: a longer one is cut at a character
// and ends in "...". For outside text quoted inside a message of the
// program's own.
std::string quotedExcerpt(std::string_view text, size_t maxCharacters);

// True when the text can be shown as a link to follow: an "http" or "https"
// URL (scheme in any case) with a host, in well-formed UTF-8 without blanks,
// controls or characters that show nothing (format characters such as
// U+200B or the direction marks, fillers, variation selectors), any of which
// could make the link read as another one than it leads to.
bool isPlainWebLink(std::string_view text);

} // namespace Avemo
