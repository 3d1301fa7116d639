/*
 * Turns byte counts into display text such as "12.00 Mbps" or "3 MiB". A fixed table maps unit
 * names to a base, a scale and a bits flag, and lookupRateUnit copies a matching row into a
 * RateUnit. formatRate then divides the value by the chosen multiple, gets a prefix and suffix
 * from the two static helpers, and prints with the unit's precision. formatSpeed and formatVolume
 * differ only in whether the suffix is per second.
 */
#include "cli/RateUnit.h"

#include <array>
#include <cstdio>
#include <vector>

namespace {

// One accepted unit name and the RateUnit settings it selects; bits is 1 for bit units and 0 for
// byte units.
struct NamedUnit {
    const char* name;
    int base;
    int scale;
    int bits;
};

// lookupRateUnit searches this table in order; the four automatic rows leave the choice of prefix
// to formatRate.
constexpr std::array<NamedUnit, 18> kUnitNames{{
    {"bps", RateUnit::Decimal, RateUnit::None, 1},
    {"kbps", RateUnit::Decimal, RateUnit::Kilo, 1},
    {"Mbps", RateUnit::Decimal, RateUnit::Mega, 1},
    {"Gbps", RateUnit::Decimal, RateUnit::Giga, 1},
    {"kibps", RateUnit::Binary, RateUnit::Kilo, 1},
    {"Mibps", RateUnit::Binary, RateUnit::Mega, 1},
    {"Gibps", RateUnit::Binary, RateUnit::Giga, 1},
    {"B/s", RateUnit::Decimal, RateUnit::None, 0},
    {"kB/s", RateUnit::Decimal, RateUnit::Kilo, 0},
    {"MB/s", RateUnit::Decimal, RateUnit::Mega, 0},
    {"GB/s", RateUnit::Decimal, RateUnit::Giga, 0},
    {"kiB/s", RateUnit::Binary, RateUnit::Kilo, 0},
    {"MiB/s", RateUnit::Binary, RateUnit::Mega, 0},
    {"GiB/s", RateUnit::Binary, RateUnit::Giga, 0},
    {"auto-binary-bytes", RateUnit::Binary, RateUnit::Automatic, 0},
    {"auto-decimal-bytes", RateUnit::Decimal, RateUnit::Automatic, 0},
    {"auto-binary-bits", RateUnit::Binary, RateUnit::Automatic, 1},
    {"auto-decimal-bits", RateUnit::Decimal, RateUnit::Automatic, 1},
}};

} // namespace

std::string RateUnit::scalePrefix(int base, int level)
{
    std::string prefix;
    // Automatic and None both reach default and give no prefix.
    switch (level) {
    case Kilo: prefix = "k"; break;
    case Mega: prefix = "M"; break;
    case Giga: prefix = "G"; break;
    default: return prefix;
    }
    // Binary levels read "ki", "Mi" and "Gi".
    if (base == Binary)
        prefix += "i";
    return prefix;
}

std::string RateUnit::unitSuffix(int bits, bool perSecond)
{
    if (bits == 1)
        return perSecond ? "bps" : "b";
    if (bits == 0)
        return perSecond ? "B/s" : "B";
    return "";
}

bool lookupRateUnit(RateUnit& unit, const std::string& name)
{
    // A linear scan with exact, case-sensitive comparison, where the first matching row wins.
    for (const auto& entry : kUnitNames) {
        if (name == entry.name) {
            unit.setBase(entry.base);
            unit.setScale(entry.scale);
            unit.setBits(entry.bits);
            return true;
        }
    }
    return false;
}

std::string formatRate(const RateUnit& unit, int64_t value, bool perSecond)
{
    // A divisor of 0.125 multiplies the byte value by 8, so bit units count bits.
    double divisor = unit.bits() == 1 ? 0.125 : 1.0;
    const double step = unit.base() == RateUnit::Binary ? 1024.0 : 1000.0;
    const double amount = static_cast<double>(value);

    int level = unit.scale();
    // Automatic climbs one level while the scaled value is still at least one step, stopping at
    // Giga. Example: 1,500,000 bytes in decimal bits is 12,000,000 bits, so the divisor goes
    // 0.125, 125, 125,000 and the text reads 12 Mbps.
    if (level == RateUnit::Automatic) {
        level = RateUnit::None;
        while (amount / divisor >= step && level < RateUnit::Giga) {
            divisor *= step;
            ++level;
        }
    } else if (level >= RateUnit::Kilo && level <= RateUnit::Giga) {
        // A fixed level multiplies the divisor once per level above None, so Mega divides by the
        // step squared.
        for (int i = RateUnit::None; i < level; ++i)
            divisor *= step;
    }

    // This reads the configured scale, not the level reached, so an automatic unit that stays at
    // None still prints its precision digits.
    const int digits = unit.scale() == RateUnit::None ? 0 : unit.precision();
    const std::string prefix = RateUnit::scalePrefix(unit.base(), level);
    const std::string suffix = RateUnit::unitSuffix(unit.bits(), perSecond);

    // snprintf returns the full length it needed. When that does not fit, the buffer grows to that
    // length plus the terminator and the print is retried. A negative return gives empty text.
    std::vector<char> buffer(64);
    for (;;) {
        const int n = std::snprintf(buffer.data(), buffer.size(), "%.*f %s%s", digits, amount / divisor,
                                    prefix.c_str(), suffix.c_str());
        if (n < 0)
            return "";
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(static_cast<size_t>(n) + 1);
    }
}

std::string formatSpeed(const RateUnit& unit, int64_t bytesPerSecond)
{
    return formatRate(unit, bytesPerSecond, true);
}

std::string formatVolume(const RateUnit& unit, int64_t bytes)
{
    return formatRate(unit, bytes, false);
}
