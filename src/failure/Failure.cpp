// SPDX-License-Identifier: MIT
#include "Failure.hpp"

namespace cellnudge {
namespace {

class ToolErrors final : public std::error_category {
public:
    const char* name() const noexcept override { return "cellnudge"; }
    std::string message(int code) const override { return std::string(ToolErrorText({code, *this})); }
};

}  // namespace

const std::error_category& ToolCategory() noexcept
{
    static const ToolErrors category;
    return category;
}

std::string_view ToolErrorText(const std::error_code& code) noexcept
{
    if (code.category() != ToolCategory()) {
        return {};
    }
    switch (static_cast<ToolError>(code.value())) {
    case ToolError::ChangedWhileRead:
        return "it changed while it was read";
    }
    return "unknown error";
}

}  // namespace cellnudge
