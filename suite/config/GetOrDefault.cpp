/*
 * Implements the dotted-key reads. Every overload ends in read, which asks the property tree for
 * the key below the section. The uint8_t, uint16_t, uint32_t and int32_t overloads go through
 * readInteger's range check. The string, int64_t, float, double and bool overloads take the
 * translator's result, or the default when it fails.
 */
#include "suite/config/GetOrDefault.h"

#include <limits>

namespace Avemo {

namespace {

using Path = boost::property_tree::ptree::path_type;

// The property tree's stream translator with the classic locale: leading and
// trailing blanks are allowed, anything else left over fails.
template <typename T>
boost::optional<T> read(const std::string& key, ConfigSection section)
{
    // With no section, every key reads as absent, so callers may pass a section that was never
    // found.
    if (!section)
        return boost::none;
    // With '.' as the separator, "a.b" walks into child "a" and then "b". get_optional gives none
    // both when the key is missing and when its text does not convert.
    return section->get_optional<T>(Path(key, '.'));
}

// Integers are read as 64-bit and must fit the target type: the stream
// would otherwise wrap "-1" into the largest unsigned value.
template <typename T>
T readInteger(const std::string& key, ConfigSection section, T defaultValue)
{
    // Example for uint8_t: "-1" is below 0 and "300" is above 255, so both give the default, while
    // "200" gives 200.
    const boost::optional<int64_t> value = read<int64_t>(key, section);
    if (!value || *value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        *value > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return defaultValue;
    // The value was checked against the target's range, so the cast keeps it unchanged.
    return static_cast<T>(*value);
}

// No range check here: the stream translator alone decides whether the text fits T.
template <typename T>
T readValue(const std::string& key, ConfigSection section, T defaultValue)
{
    return read<T>(key, section).value_or(defaultValue);
}

} // namespace

ConfigSection findSection(const boost::property_tree::ptree& root, const std::string& path)
{
    // Gives none when any step of the dotted path is missing.
    return root.get_child_optional(Path(path, '.'));
}

std::string getOrDefault(const std::string& key, ConfigSection section, const std::string& defaultValue)
{
    return readValue(key, section, defaultValue);
}

// This overload makes a string-literal default choose a string read. Without it, the const char*
// would convert to bool, a standard conversion, and pick the bool overload.
std::string getOrDefault(const std::string& key, ConfigSection section, const char* defaultValue)
{
    return readValue(key, section, std::string(defaultValue));
}

uint8_t getOrDefault(const std::string& key, ConfigSection section, uint8_t defaultValue)
{
    return readInteger(key, section, defaultValue);
}

uint16_t getOrDefault(const std::string& key, ConfigSection section, uint16_t defaultValue)
{
    return readInteger(key, section, defaultValue);
}

uint32_t getOrDefault(const std::string& key, ConfigSection section, uint32_t defaultValue)
{
    return readInteger(key, section, defaultValue);
}

int32_t getOrDefault(const std::string& key, ConfigSection section, int32_t defaultValue)
{
    return readInteger(key, section, defaultValue);
}

// Read directly as 64-bit, so a text the stream cannot fit into int64_t gives the default.
int64_t getOrDefault(const std::string& key, ConfigSection section, int64_t defaultValue)
{
    return readValue(key, section, defaultValue);
}

float getOrDefault(const std::string& key, ConfigSection section, float defaultValue)
{
    return readValue(key, section, defaultValue);
}

double getOrDefault(const std::string& key, ConfigSection section, double defaultValue)
{
    return readValue(key, section, defaultValue);
}

bool getOrDefault(const std::string& key, ConfigSection section, bool defaultValue)
{
    return readValue(key, section, defaultValue);
}

} // namespace Avemo
