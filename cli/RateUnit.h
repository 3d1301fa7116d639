#pragma once
// How rates and data amounts are shown on the console: decimal or binary
// multiples, bits or bytes, a fixed or automatic prefix, and the number of
// digits after the point.
#include <cstdint>
#include <string>

class RateUnit {
public:
    enum Base : int { Decimal = 0, Binary = 1 };
    enum Scale : int { Automatic = 0, None = 1, Kilo = 2, Mega = 3, Giga = 4 };

    RateUnit(int base, int bits, int scale, uint8_t precision)
        : m_base(base), m_bits(bits), m_scale(scale), m_precision(precision)
    {
    }

    int base() const { return m_base; }
    void setBase(int base) { m_base = base; }
    int bits() const { return m_bits; }
    void setBits(int bits) { m_bits = bits; }
    int scale() const { return m_scale; }
    void setScale(int scale) { m_scale = scale; }
    uint8_t precision() const { return m_precision; }
    void setPrecision(uint8_t precision) { m_precision = precision; }

    // "k", "M", "G" for the levels kilo to giga, with "i" for a binary base;
    // the empty text for any other level.
    static std::string scalePrefix(int base, int level);
    // "bps" / "b" for bits, "B/s" / "B" for bytes, empty for anything else.
    static std::string unitSuffix(int bits, bool perSecond);

private:
    int m_base;
    int m_bits;
    int m_scale;
    uint8_t m_precision;
};

// Sets base, scale and bits from one of the unit names ("bps" ... "GiB/s",
// "auto-decimal-bits" ...). The precision is left alone. Names are matched
// exactly; an unknown name leaves the unit unchanged and returns false.
bool lookupRateUnit(RateUnit& unit, const std::string& name);

// value is bytes (per second when perSecond is true).
std::string formatRate(const RateUnit& unit, int64_t value, bool perSecond);
std::string formatSpeed(const RateUnit& unit, int64_t bytesPerSecond);
std::string formatVolume(const RateUnit& unit, int64_t bytes);
