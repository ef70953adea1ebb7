// eventually: the tests' one bounded wait for what other threads do: polls a condition every
// step until it holds, and once more when the bound has passed. The bound only ends a hang; it
// is no expectation of speed. No lock: the condition reads what it needs under its own.
#pragma once

// system
#include <chrono>
#include <thread>

namespace testsupport {

template <typename F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    for (std::chrono::milliseconds waited{0}; waited < bound; waited += step) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

} // namespace testsupport
