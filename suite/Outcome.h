#pragma once
// The result of a fallible operation: ok flag, value, error.
#include "suite/Error.h"

namespace Avemo {

template <typename T>
struct Outcome {
    bool ok = false;
    T value{};
    Error error;

    static Outcome success(T v) { return Outcome{true, std::move(v), Error()}; }
    static Outcome failure(Error e) { return Outcome{false, T{}, std::move(e)}; }
};

} // namespace Avemo

using Avemo::Outcome;
