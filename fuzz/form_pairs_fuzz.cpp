// Feeds arbitrary bodies to the reader of form answers (the result-saving
// service's key=value pairs) in-process. It must neither crash nor throw
// anything but its documented refusal; what it keeps is a tree no deeper
// than the limit, without empty names, which the tree library can walk,
// copy and free. Decoding undoes the client's own encoding exactly.
#include "suite/http/FormPairs.h"
#include "suite/http/QueryParameters.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkTree(const boost::property_tree::ptree& tree, int depth)
{
    if (depth > Avemo::kMaxJsonNesting)
        std::abort();
    for (const auto& [name, child] : tree) {
        if (name.empty())
            std::abort();
        checkTree(child, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (Avemo::Http::formDecode(Avemo::Http::percentEncode(body)) != body)
        std::abort();

    boost::property_tree::ptree tree;
    try {
        Avemo::Http::readFormPairs(body, tree);
    } catch (const Avemo::Http::FormPairsError&) {
        if (!tree.empty())
            std::abort();
        return 0;
    }
    checkTree(tree, 0);
    const boost::property_tree::ptree copy = tree;
    (void)copy.get_optional<std::string>("save.shareUrl");
    return 0;
}
