// SPDX-License-Identifier: MIT
// The environment, read the same way on every system.

#include "Platform.hpp"

#include <cstdlib>

namespace cellnudge::platform {

const char* EnvironmentValue(const char* name) noexcept
{
    // getenv races only with a change of the environment, and nothing in
    // the tools changes it.
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace cellnudge::platform
