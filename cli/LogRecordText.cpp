#include "cli/LogRecordText.h"

#include "suite/PrintableText.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace Avemo::CLI {

namespace {

// One conversion as snprintf applies it on its own: its text from the '%' to
// its letter, and the widths and precisions its '*'s took from the arguments.
struct Conversion {
    std::string spec;
    int stars[2] = {0, 0};
    int starCount = 0;
};

template <typename T>
std::optional<std::string> applied(const Conversion& c, T value)
{
    const auto print = [&](char* buffer, size_t size) {
        switch (c.starCount) {
        case 0: return std::snprintf(buffer, size, c.spec.c_str(), value);
        case 1: return std::snprintf(buffer, size, c.spec.c_str(), c.stars[0], value);
        default: return std::snprintf(buffer, size, c.spec.c_str(), c.stars[0], c.stars[1], value);
        }
    };
    const int length = print(nullptr, 0);
    if (length < 0)
        return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    print(text.data(), text.size() + 1);
    return text;
}

enum class Length { Plain, Long, LongLong, Max, Size, Difference, LongDouble };

// An integer conversion: its argument's type by the length modifier, signed
// or unsigned as the letter says.
template <typename Plain, typename Long, typename LongLong, typename Max, typename Size, typename Difference>
std::optional<std::string> integer(const Conversion& c, Length length, va_list* args)
{
    switch (length) {
    case Length::Plain: return applied(c, va_arg(*args, Plain));
    case Length::Long: return applied(c, va_arg(*args, Long));
    case Length::LongLong: return applied(c, va_arg(*args, LongLong));
    case Length::Max: return applied(c, va_arg(*args, Max));
    case Length::Size: return applied(c, va_arg(*args, Size));
    case Length::Difference: return applied(c, va_arg(*args, Difference));
    case Length::LongDouble: return std::nullopt;
    }
    return std::nullopt;
}

// The text of the conversion that starts at format (on its '%'), with its
// argument taken from args; format then points past it. Nothing for what
// this walk does not take apart (positional arguments, wide characters, %n,
// %m): the caller then formats the whole record at once.
std::optional<std::string> nextConversion(const char*& format, va_list* args)
{
    const char* p = format + 1;
    Conversion c;
    while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr)
        ++p;
    const auto digitsOrStar = [&] {
        if (*p == '*') {
            c.stars[c.starCount++] = va_arg(*args, int);
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p)))
                ++p;
        }
    };
    digitsOrStar();
    if (*p == '.') {
        ++p;
        digitsOrStar();
    }
    Length length = Length::Plain;
    if (*p == 'h') {
        p += p[1] == 'h' ? 2 : 1; // promoted to int all the same
    } else if (*p == 'l') {
        length = p[1] == 'l' ? Length::LongLong : Length::Long;
        p += p[1] == 'l' ? 2 : 1;
    } else if (*p == 'q') {
        length = Length::LongLong;
        ++p;
    } else if (*p == 'j') {
        length = Length::Max;
        ++p;
    } else if (*p == 'z' || *p == 'Z') {
        length = Length::Size;
        ++p;
    } else if (*p == 't') {
        length = Length::Difference;
        ++p;
    } else if (*p == 'L') {
        length = Length::LongDouble;
        ++p;
    }
    const char letter = *p;
    if (letter == '\0')
        return std::nullopt;
    c.spec.assign(format, static_cast<size_t>(p + 1 - format));
    format = p + 1;
    switch (letter) {
    case 'd':
    case 'i':
        return integer<int, long, long long, intmax_t, ssize_t, ptrdiff_t>(c, length, args);
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        return integer<unsigned int, unsigned long, unsigned long long, uintmax_t, size_t, ptrdiff_t>(c, length, args);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (length == Length::LongDouble)
            return applied(c, va_arg(*args, long double));
        return applied(c, va_arg(*args, double));
    case 'c':
        if (length != Length::Plain)
            return std::nullopt;
        return applied(c, va_arg(*args, int));
    case 's':
        if (length != Length::Plain)
            return std::nullopt;
        return applied(c, va_arg(*args, const char*));
    case 'p':
        return applied(c, va_arg(*args, void*));
    default:
        return std::nullopt;
    }
}

std::optional<std::string> formattedWhole(const char* format, va_list args)
{
    va_list probe;
    va_copy(probe, args);
    const int length = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (length < 0)
        return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    va_list again;
    va_copy(again, args);
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

} // namespace

std::optional<std::string> formatRecordMessage(const char* format, va_list args)
{
    if (format == nullptr)
        format = "";
    std::string message;
    bool whole = true;
    va_list walk;
    va_copy(walk, args);
    for (const char* p = format; *p != '\0';) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            message.append(p);
            break;
        }
        message.append(p, percent);
        if (percent[1] == '%') {
            message += '%';
            p = percent + 2;
            continue;
        }
        p = percent;
        const std::optional<std::string> text = nextConversion(p, &walk);
        if (!text) {
            whole = false;
            break;
        }
        message += printableText(*text, LineBreaks::Marked);
    }
    va_end(walk);
    if (whole)
        return message;
    // A conversion the walk does not take apart: the whole record is then
    // treated as outside text, every line break of it marked.
    const std::optional<std::string> text = formattedWhole(format, args);
    if (!text)
        return std::nullopt;
    return printableText(*text, LineBreaks::Marked);
}

std::string recordLines(const std::string& head, const std::string& message)
{
    std::string lines = head;
    size_t from = 0;
    for (size_t end = message.find('\n'); end != std::string::npos; end = message.find('\n', from)) {
        lines.append(message, from, end + 1 - from);
        from = end + 1;
        if (from < message.size() && message[from] != '\n' && message[from] != '\r')
            lines += kFurtherLineIndent;
    }
    lines.append(message, from, std::string::npos);
    lines += '\n';
    return lines;
}

} // namespace Avemo::CLI
