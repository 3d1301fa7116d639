#pragma once
// Texts from outside (a web service's answer, a configuration, a test
// server's reply) end up on terminals and inside every output format. A
// control character there can move the cursor, clear the screen, retitle the
// window or recolour what follows, and a stray byte can start such a
// sequence, so such text is checked, or cleaned, before it is shown.
#include <cstdint>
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

// True for the format characters that show nothing themselves yet change how
// the rest of the line is ordered or drawn: the direction embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069), the direction
// marks (U+200E, U+200F, U+061C), the deprecated shaping controls (U+206A to
// U+206F) and the interlinear annotation marks (U+FFF9 to U+FFFB). On a
// terminal that orders text by direction, an override reverses the rest of
// the line, server, id and figures included, and an unseen right-to-left mark
// before a row of numbers shows them in reverse order.
bool isInvisibleFormatCharacter(uint32_t codePoint);

// True for a character that is never shown or written as it is: the control
// characters (C0, DEL, C1), the line and paragraph separators (U+2028,
// U+2029) and the invisible format characters above. The printable-text
// filter refuses them (line breaks and tabs as its LineBreaks says); the
// JSON writer escapes them, so that its text reads the same while showing
// none of them.
bool isControlOrFormatCharacter(uint32_t codePoint);

// True for a character that ends a line for some reader: LF, CR, VT, FF,
// NEL and the line and paragraph separators (U+2028, U+2029).
bool isLineBreak(uint32_t codePoint);

// True when the text is well-formed UTF-8 without a character that
// isControlOrFormatCharacter names (line breaks and tabs as lineBreaks says).
bool isPrintableText(std::string_view text, LineBreaks lineBreaks = LineBreaks::Refused);

// The text with every character that isPrintableText refuses, and every
// ill-formed UTF-8 sequence, replaced by U+FFFD (line breaks by their mark
// when Marked); a printable text comes back unchanged.
std::string printableText(std::string_view text, LineBreaks lineBreaks = LineBreaks::Refused);

// printableText cut to at most maxCharacters characters, "\u2026" (an
// ellipsis) standing for the rest: for echoing a text whose length the
// program does not control (a command-line value of 100 kB, say) inside a
// message line.
std::string printableExcerpt(std::string_view text, size_t maxCharacters, LineBreaks lineBreaks = LineBreaks::Refused);

// The most characters of a value from outside (an option's value, a path, a
// host) that a message line of the program's own repeats.
constexpr size_t MaxEchoCharacters = 256;

// printableExcerpt of MaxEchoCharacters with line breaks Marked: the one form
// in which every message repeats such a value, so that a 100 kB value makes a
// line of a few hundred characters wherever it is named.
std::string echoText(std::string_view text);

// printableExcerpt with line breaks Marked, in double quotes: for outside
// text quoted inside a message of the program's own.
std::string quotedExcerpt(std::string_view text, size_t maxCharacters);

// True when the text can be shown as a link to follow: an "http" or "https"
// URL (scheme in any case) with a host and neither a user part nor a
// backslash or percent escape before its path, in well-formed UTF-8 without
// blanks, controls or characters that show nothing (format characters such
// as U+200B or the direction marks, fillers, variation selectors), any of
// which could make the link read as another one than it leads to. An '@' in
// the path or the query is part of a plain link.
bool isPlainWebLink(std::string_view text);

} // namespace Avemo
