#pragma once
// The result of one step of a stage: success with a value, or failure with
// an error (and then the value false).
#include "suite/Outcome.h"

#include <string>

namespace Avemo {

struct StageStepResult : Outcome<bool> {
    explicit StageStepResult(bool result) : Outcome<bool>{true, result, Error()} {}
    StageStepResult(int code, const std::string& message) : Outcome<bool>{false, false, Error(code, message)} {}
    StageStepResult(int code, const std::string& message, const Error& cause)
        : Outcome<bool>{false, false, Error(code, message, cause)}
    {
    }
};

} // namespace Avemo
