/*
 * Checks RateUnit formatting against a table of cases. Each case looks up a unit by name and sets
 * its precision, then expects formatRate and the matching speed or volume shortcut to give the
 * same text. Values are in bytes, or bytes per second when perSecond is set, and bit units
 * multiply them by 8. Further tests cover the prefix and suffix helpers and the names
 * lookupRateUnit rejects without touching the unit.
 */
#include "cli/RateUnit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: the name passed to lookupRateUnit, the decimals, a value in bytes, whether
// it is a rate, and the expected text.
struct RateCase {
    const char* unitName;
    int precision;
    int64_t value;
    bool perSecond;
    const char* expected;
};

class RateUnitTable : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateUnitTable, FormatsAsShown)
{
    const RateCase& c = GetParam();
    // The lookup overwrites everything in this starting unit except the precision, which the next
    // step sets.
    RateUnit unit(RateUnit::Decimal, 1, RateUnit::Mega, 2);
    ASSERT_TRUE(lookupRateUnit(unit, c.unitName)) << c.unitName;
    unit.setPrecision(static_cast<uint8_t>(c.precision));
    EXPECT_EQ(formatRate(unit, c.value, c.perSecond), c.expected)
        << c.unitName << " value " << c.value;
    // The shortcut chosen by perSecond must agree with formatRate.
    EXPECT_EQ(c.perSecond ? formatSpeed(unit, c.value) : formatVolume(unit, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Units, RateUnitTable,
    ::testing::Values(
        RateCase{"Mbps", 2, 12500000, true, "100.00 Mbps"},
        RateCase{"auto-binary-bytes", 2, 1572864, false, "1.50 MiB"},
        RateCase{"B/s", 2, 1234, true, "1234 B/s"},
        RateCase{"B/s", 5, 1234, true, "1234 B/s"},
        RateCase{"bps", 4, 1, true, "8 bps"},
        // automatic scaling moves up exactly when the number reaches the step
        RateCase{"auto-decimal-bytes", 2, 999, true, "999.00 B/s"},
        RateCase{"auto-decimal-bytes", 2, 1000, true, "1.00 kB/s"},
        RateCase{"auto-binary-bytes", 2, 1023, true, "1023.00 B/s"},
        RateCase{"auto-binary-bytes", 2, 1024, true, "1.00 kiB/s"},
        // level 1 of an automatic unit still prints the precision's decimals
        RateCase{"auto-decimal-bits", 2, 1, true, "8.00 bps"},
        RateCase{"auto-decimal-bits", 2, 0, true, "0.00 bps"},
        RateCase{"auto-decimal-bits", 2, 125, true, "1.00 kbps"},
        // the largest prefix is G; bigger values keep it
        RateCase{"auto-decimal-bytes", 2, 5000000000000, false, "5000.00 GB"},
        RateCase{"auto-binary-bits", 1, int64_t(1) << 40, false, "8192.0 Gib"},
        // negative values never scale up
        RateCase{"auto-decimal-bytes", 2, -5000000, true, "-5000000.00 B/s"},
        RateCase{"Mbps", 2, 0, true, "0.00 Mbps"},
        RateCase{"Mbps", 0, 12500000, true, "100 Mbps"},
        RateCase{"kibps", 3, 128, true, "1.000 kibps"},
        RateCase{"Gibps", 2, int64_t(1) << 27, true, "1.00 Gibps"},
        RateCase{"kB/s", 2, 1500, true, "1.50 kB/s"},
        RateCase{"MiB/s", 2, 3 << 19, true, "1.50 MiB/s"},
        RateCase{"GB/s", 2, 2000000000, true, "2.00 GB/s"},
        RateCase{"Gbps", 2, 125000000, false, "1.00 Gb"}));

TEST(RateUnit, PrefixesAndSuffixes)
{
    EXPECT_EQ(RateUnit::scalePrefix(RateUnit::Binary, RateUnit::Kilo), "ki");
    EXPECT_EQ(RateUnit::scalePrefix(RateUnit::Decimal, RateUnit::Giga), "G");
    EXPECT_EQ(RateUnit::scalePrefix(RateUnit::Binary, RateUnit::None), "");
    // A scale outside the known prefixes yields an empty prefix rather than failing.
    EXPECT_EQ(RateUnit::scalePrefix(RateUnit::Binary, 7), "");
    EXPECT_EQ(RateUnit::unitSuffix(2, true), "");
    EXPECT_EQ(RateUnit::unitSuffix(0, false), "B");
}

TEST(RateUnit, UnknownNameLeavesUnitUnchanged)
{
    RateUnit unit(RateUnit::Binary, 0, RateUnit::Kilo, 3);
    // Matching is exact and case-sensitive. Wrong case, trailing whitespace, an empty name and a
    // bare "auto" all fail, and the unit keeps every field.
    for (const char* name : {"mbps", "MBPS", "", "Mbps ", "auto", "kibps\n"}) {
        EXPECT_FALSE(lookupRateUnit(unit, name)) << name;
        EXPECT_EQ(unit.base(), RateUnit::Binary);
        EXPECT_EQ(unit.bits(), 0);
        EXPECT_EQ(unit.scale(), RateUnit::Kilo);
        EXPECT_EQ(unit.precision(), 3);
    }
    ASSERT_TRUE(lookupRateUnit(unit, "Mbps"));
    EXPECT_EQ(unit.precision(), 3) << "the lookup never sets the precision";
    // Mbps with the kept precision of 3 gives 100.000.
    EXPECT_EQ(formatSpeed(unit, 12500000), "100.000 Mbps");
}

} // namespace
