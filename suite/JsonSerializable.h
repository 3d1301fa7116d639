#pragma once
#include "suite/JsonTree.h"

namespace Avemo {

// Base of every record that writes itself as JSON: each fills its own tree,
// typing every value as it puts it.
class JsonSerializable {
public:
    virtual ~JsonSerializable() = default;
    virtual JsonTree toJson() const { return JsonTree(); }
};

} // namespace Avemo
