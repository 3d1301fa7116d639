#include "cli/settings/SettingsStorage.h"

namespace Avemo::CLI {

namespace {

// Keys are always dotted paths, whatever the tree's own separator default.
JsonTree::path_type pathOf(const std::string& key)
{
    return JsonTree::path_type(key, '.');
}

// Clears the way for a value at the key, whatever the file held: each node on
// the path must be an object (a text, number or list standing there becomes
// one; list items have no names) and the key itself must hold no members.
// Otherwise the tree would mix a value with members, which no JSON text can
// hold, and every later save would fail.
void makeRoomFor(JsonTree& root, const std::string& key)
{
    JsonTree* node = &root;
    size_t start = 0;
    for (;;) {
        node->data() = JsonValue(); // no longer a text, number or list
        node->erase(std::string());
        const size_t dot = key.find('.', start);
        const auto found = node->find(key.substr(start, dot == std::string::npos ? dot : dot - start));
        if (found == node->not_found())
            return; // the rest of the path is new
        node = &found->second;
        if (dot == std::string::npos) {
            node->clear();
            return;
        }
        start = dot + 1;
    }
}

} // namespace

template <typename T> T SettingsStorage::get(const std::string& key, T defaultValue) const
{
    // The tree's translator reads the whole text: "123" is 123, "12x" and
    // "abc" are not numbers and give the default; an object is no value.
    const boost::optional<const JsonTree&> node = m_settings.get_child_optional(pathOf(key));
    if (!node || !node->empty())
        return defaultValue;
    return node->get_value<T>(defaultValue);
}

template <typename T> bool SettingsStorage::set(const std::string& key, const T& value)
{
    makeRoomFor(m_settings, key);
    m_settings.put(pathOf(key), value);
    return save();
}

std::string SettingsStorage::getString(const std::string& key, const std::string& defaultValue)
{
    return get<std::string>(key, defaultValue);
}

bool SettingsStorage::setString(const std::string& key, const std::string& value) { return set(key, value); }

double SettingsStorage::getDouble(const std::string& key, double defaultValue) { return get(key, defaultValue); }

bool SettingsStorage::setDouble(const std::string& key, double value) { return set(key, value); }

int SettingsStorage::getInt(const std::string& key, int defaultValue) { return get(key, defaultValue); }

bool SettingsStorage::setInt(const std::string& key, int value) { return set(key, value); }

int64_t SettingsStorage::getInt64(const std::string& key, int64_t defaultValue) { return get(key, defaultValue); }

bool SettingsStorage::setInt64(const std::string& key, int64_t value) { return set(key, value); }

bool SettingsStorage::getBool(const std::string& key, bool defaultValue) { return get(key, defaultValue); }

bool SettingsStorage::setBool(const std::string& key, bool value) { return set(key, value); }

void SettingsStorage::clear() { m_settings = JsonTree(); }

bool SettingsStorage::save() { return false; }

bool SettingsStorage::load() { return false; }

} // namespace Avemo::CLI
