#pragma once
// Every configuration value is read by a dotted key relative to a section,
// with a default. A missing section or key, or a text that does not convert
// to the type (a number out of the type's range included), gives the default.
// Numbers written as JSON strings read the same as bare numbers.
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Avemo {

using ConfigSection = boost::optional<const boost::property_tree::ptree&>;

// The node at a dotted path below the root, if any.
ConfigSection findSection(const boost::property_tree::ptree& root, const std::string& path);

std::string getOrDefault(const std::string& key, ConfigSection section, const std::string& defaultValue);
std::string getOrDefault(const std::string& key, ConfigSection section, const char* defaultValue);
uint8_t getOrDefault(const std::string& key, ConfigSection section, uint8_t defaultValue);
uint16_t getOrDefault(const std::string& key, ConfigSection section, uint16_t defaultValue);
uint32_t getOrDefault(const std::string& key, ConfigSection section, uint32_t defaultValue);
int32_t getOrDefault(const std::string& key, ConfigSection section, int32_t defaultValue);
int64_t getOrDefault(const std::string& key, ConfigSection section, int64_t defaultValue);
float getOrDefault(const std::string& key, ConfigSection section, float defaultValue);
double getOrDefault(const std::string& key, ConfigSection section, double defaultValue);
// "true", "false", 0 or 1.
bool getOrDefault(const std::string& key, ConfigSection section, bool defaultValue);

} // namespace Avemo
