// Feeds arbitrary text to the settings file's reader in-process. It must
// neither crash, nor leak, nor throw anything but its documented parse
// errors; what it reads, the typed getters must take; the consent's stamp
// must be storable in it; and what the storage would write for it must read
// back as the same settings.
#include "cli/settings/JSONSettingsStorage.h"
#include "suite/JsonWriter.h"

#include <boost/property_tree/json_parser/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The storage's getters and setters over a tree that came from a file. A
// save writes the text a file would get and reads it back.
class LoadedSettings : public Avemo::CLI::SettingsStorage {
public:
    explicit LoadedSettings(Avemo::JsonTree tree) { m_settings = std::move(tree); }

    bool save() override
    {
        const std::string written = Avemo::jsonText(m_settings, true);
        if (Avemo::CLI::parseSettingsText(written).get<int64_t>("Settings.GDPRTimeStamp") != 1700000000)
            std::abort();
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Avemo::JsonTree tree;
    try {
        tree = Avemo::CLI::parseSettingsText(text);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        return 0;
    }
    LoadedSettings settings(tree);
    settings.getInt64("Settings.GDPRTimeStamp", 0);
    settings.getInt("Settings.GDPRTimeStamp", 0);
    settings.getDouble("Settings.GDPRTimeStamp", 0.0);
    settings.getBool("Settings.GDPRTimeStamp", false);
    settings.getString("Settings.GDPRTimeStamp", "");

    // Whatever the file held, the consent's stamp can be recorded: the tree
    // never ends up in a shape that a save cannot write (which would throw
    // out of save() here).
    LoadedSettings(tree).setInt64("Settings.GDPRTimeStamp", 1700000000);

    // The text a save would write for this tree is a settings file again.
    std::string written;
    try {
        written = Avemo::jsonText(tree, true);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        return 0; // a tree JSON cannot hold (a bare top-level value) is never written
    }
    try {
        if (Avemo::jsonText(Avemo::CLI::parseSettingsText(written), true) != written)
            std::abort(); // what is read back is not what was written
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        std::abort();
    }
    return 0;
}
