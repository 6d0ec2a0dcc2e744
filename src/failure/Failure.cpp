// SPDX-License-Identifier: MIT
#include "Failure.hpp"

namespace cellnudge {
namespace {

// message() is never printed: the notes word a ToolError. It gives the
// enumerator's name, for a debugger.
class ToolErrors final : public std::error_category {
public:
    const char* name() const noexcept override { return "cellnudge"; }
    std::string message(int code) const override
    {
        switch (static_cast<ToolError>(code)) {
        case ToolError::ChangedWhileRead:
            return "ChangedWhileRead";
        case ToolError::Param1NamesFile:
            return "Param1NamesFile";
        case ToolError::Param2NamesFile:
            return "Param2NamesFile";
        case ToolError::OptionNamesFile:
            return "OptionNamesFile";
        case ToolError::OptionUnknown:
            return "OptionUnknown";
        case ToolError::Param1NotNumber:
            return "Param1NotNumber";
        case ToolError::Param2NotNumber:
            return "Param2NotNumber";
        case ToolError::Param2Missing:
            return "Param2Missing";
        case ToolError::Param2Unused:
            return "Param2Unused";
        case ToolError::ArgumentsAfterParam2:
            return "ArgumentsAfterParam2";
        case ToolError::HeaderCoversLittle:
            return "HeaderCoversLittle";
        case ToolError::HeaderPromisesMore:
            return "HeaderPromisesMore";
        case ToolError::CopyStoppedPartWay:
            return "CopyStoppedPartWay";
        case ToolError::StageCameBackShort:
            return "StageCameBackShort";
        case ToolError::NewFileReplaced:
            return "NewFileReplaced";
        case ToolError::NoBytesTaken:
            return "NoBytesTaken";
        case ToolError::DescriptorOnInput:
            return "DescriptorOnInput";
        case ToolError::OutputKeptReplaced:
            return "OutputKeptReplaced";
        }
        return "ToolError " + std::to_string(code);
    }
};

}  // namespace

const std::error_category& ToolCategory() noexcept
{
    static const ToolErrors category;
    return category;
}

bool IsRefusal(const std::error_code& code) noexcept
{
    if (code.category() != ToolCategory()) {
        return false;
    }
    switch (static_cast<ToolError>(code.value())) {
    case ToolError::ChangedWhileRead:
    case ToolError::CopyStoppedPartWay:
    case ToolError::StageCameBackShort:
    case ToolError::NewFileReplaced:
    case ToolError::NoBytesTaken:
    case ToolError::DescriptorOnInput:
    case ToolError::OutputKeptReplaced:
        return false;
    case ToolError::Param1NamesFile:
    case ToolError::Param2NamesFile:
    case ToolError::OptionNamesFile:
    case ToolError::OptionUnknown:
    case ToolError::Param1NotNumber:
    case ToolError::Param2NotNumber:
    case ToolError::Param2Missing:
    case ToolError::Param2Unused:
    case ToolError::ArgumentsAfterParam2:
    case ToolError::HeaderCoversLittle:
    case ToolError::HeaderPromisesMore:
        return true;
    }
    return false;
}

}  // namespace cellnudge
