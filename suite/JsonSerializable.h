#pragma once
#include <boost/property_tree/ptree.hpp>

namespace Avemo {

// Base of every record that writes itself as JSON: each fills its own tree.
class JsonSerializable {
public:
    virtual ~JsonSerializable() = default;
    virtual boost::property_tree::ptree toJson() const { return boost::property_tree::ptree(); }
};

} // namespace Avemo
