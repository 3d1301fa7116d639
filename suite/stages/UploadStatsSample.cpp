/*
 * Turns one decoded statistics line into an UploadStatsSample. The text is read into a property
 * tree, and "t" must be exactly "u". Each of "b", "e" and "i" then goes through wholeNumber, which
 * accepts only a plain value whose whole text is a number of the requested type. Milliseconds
 * become microseconds only after a range check.
 */
#include "suite/stages/UploadStatsSample.h"

#include "suite/BoundedJson.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <limits>
#include <sstream>

namespace Avemo {

namespace {

// The whole text must be the number; property tree's own conversion would
// accept "-1" for an unsigned value and "12abc" for a number.
template <typename T>
boost::optional<T> wholeNumber(const boost::property_tree::ptree& tree, const char* key)
{
    const boost::optional<const boost::property_tree::ptree&> child = tree.get_child_optional(key);
    // A key that holds an object or array has children and is refused, so only a plain leaf value
    // can be a number.
    if (!child || !child->empty())
        return boost::none;
    const std::string& text = child->data();
    T value{};
    const char* end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, value);
    // An empty text, a value outside T's range (from_chars reports result_out_of_range) and
    // trailing characters, such as the "abc" of "12abc", all give none. For uint32_t a leading
    // minus is no digit, so "-1" fails as well.
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        return boost::none;
    return value;
}

} // namespace

boost::optional<UploadStatsSample> UploadStatsSample::parse(const std::string& text)
{
    boost::property_tree::ptree tree;
    try {
        Avemo::readJsonText(text, tree);
    } catch (const boost::property_tree::ptree_error&) {
        return boost::none;
    }
    if (tree.get_optional<std::string>("t") != std::string("u"))
        return boost::none;
    const boost::optional<int64_t> bytes = wholeNumber<int64_t>(tree, "b");
    const boost::optional<int64_t> elapsedMs = wholeNumber<int64_t>(tree, "e");
    const boost::optional<uint32_t> index = wholeNumber<uint32_t>(tree, "i");
    // The bound keeps the multiplication by 1000 below from overflowing: any elapsed value above
    // about 9.2e15 milliseconds is refused rather than wrapped.
    if (!bytes || !elapsedMs || !index || *bytes < 0 || *elapsedMs < 0 ||
        *elapsedMs > std::numeric_limits<int64_t>::max() / 1000)
        return boost::none;
    UploadStatsSample sample;
    sample.bytes = *bytes;
    sample.elapsedMicros = *elapsedMs * 1000;
    sample.index = *index;
    return sample;
}

} // namespace Avemo
