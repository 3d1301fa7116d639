#pragma once
// A typed key/value store over a typed property tree. Keys are dotted paths:
// "Settings.GDPRTimeStamp" is the member "GDPRTimeStamp" of the object
// "Settings". Getters never fail: a missing key, or a value that does not
// convert, gives the default. Every setter saves at once and returns whether
// that worked; this base keeps its values in memory only.
#include "suite/JsonTree.h"

#include <cstdint>
#include <string>

namespace Avemo::CLI {

class SettingsStorage {
public:
    virtual ~SettingsStorage() = default;

    virtual std::string getString(const std::string& key, const std::string& defaultValue);
    virtual bool setString(const std::string& key, const std::string& value);
    virtual double getDouble(const std::string& key, double defaultValue);
    virtual bool setDouble(const std::string& key, double value);
    virtual int getInt(const std::string& key, int defaultValue);
    virtual bool setInt(const std::string& key, int value);
    virtual int64_t getInt64(const std::string& key, int64_t defaultValue);
    virtual bool setInt64(const std::string& key, int64_t value);
    virtual bool getBool(const std::string& key, bool defaultValue);
    virtual bool setBool(const std::string& key, bool value);
    // Forgets every value.
    virtual void clear();
    // Nothing to save or load here: both return false.
    virtual bool save();
    virtual bool load();

protected:
    JsonTree m_settings;

private:
    template <typename T> T get(const std::string& key, T defaultValue) const;
    template <typename T> bool set(const std::string& key, const T& value);
};

} // namespace Avemo::CLI
