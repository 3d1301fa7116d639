#pragma once
// A call that may block for ever when the code under test is wrong (an
// open() of a FIFO that nobody writes to, say), run so that the test ends
// all the same: its result when it returns within the time, nothing when it
// does not. A call still blocked is left behind on a detached thread, which
// the end of the test program takes down.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace TestSupport {

template <typename Call>
auto within(std::chrono::milliseconds time, Call call) -> std::optional<decltype(call())>
{
    using Result = decltype(call());
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    std::thread([done, call]() mutable { done->set_value(call()); }).detach();
    if (result.wait_for(time) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

} // namespace TestSupport
