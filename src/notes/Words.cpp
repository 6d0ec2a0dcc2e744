// SPDX-License-Identifier: MIT
#include "Words.hpp"

namespace cellnudge {

std::string_view ActionWords(Action action) noexcept
{
    switch (action) {
    case Action::Open:
        return "open";
    case Action::Read:
        return "read";
    case Action::Seek:
        return "seek in";
    case Action::Look:
        return "look at";
    case Action::Follow:
        return "follow the links of";
    case Action::Write:
        return "write";
    case Action::Create:
        return "make a new file for";
    case Action::Rename:
        return "rename the new file onto";
    case Action::Close:
        return "close";
    case Action::Flush:
        return "flush";
    case Action::Reserve:
        return "reserve room for";
    case Action::Truncate:
        return "set the length of";
    case Action::Copy:
        return "copy into";
    case Action::ShareBlocks:
        return "share the blocks of";
    case Action::MakeHole:
        return "make a hole in";
    case Action::SetOwner:
        return "carry the owner and group over to";
    case Action::SetPermissions:
        return "carry the permissions over to";
    case Action::Convert:
        return "convert the name";
    case Action::Replace:
        return "replace";
    case Action::Lock:
        return "lock";
    }
    return "go on with";
}

std::string_view DirectWriteWords(DirectReason why) noexcept
{
    switch (why) {
    case DirectReason::CannotCarry:
        return "a new file could not keep its owner, group, permissions or attributes";
    case DirectReason::DirectoryTakesNoNewFile:
        return "its directory takes no new file";
    case DirectReason::DirectoryKeepsNames:
        return "its directory is append-only and makes no file without a name";
    case DirectReason::RenameRefused:
    case DirectReason::None:
        break;
    }
    return "its directory or a mount refuses a rename over it";
}

std::string_view UnstagedWords(Stage stage) noexcept
{
    switch (stage) {
    case Stage::LengthUnknown:
        return "INPUT's length is not known ahead";
    case Stage::NoFile:
        return "no file without a name could be made for it first";
    case Stage::NoRoom:
        return "there is no room to write it first";
    case Stage::None:
    case Stage::Staged:
        break;
    }
    return {};
}

std::string_view ToolErrorWords(const std::error_code& code) noexcept
{
    if (code.category() != ToolCategory()) {
        return {};
    }
    switch (static_cast<ToolError>(code.value())) {
    case ToolError::ChangedWhileRead:
        return "it changed while it was read";
    case ToolError::Param1NamesFile:
    case ToolError::Param2NamesFile:
        return "names a file, not a number";
    case ToolError::OptionNamesFile:
        return "names a file, not an option";
    case ToolError::OptionUnknown:
        return "is none of -i, -m, -iw, -mw";
    case ToolError::Param1NotNumber:
    case ToolError::Param2NotNumber:
        return "is not wholly a 32-bit number";
    case ToolError::Param2Missing:
        return "takes a PARAM2 and none is given";
    case ToolError::Param2Unused:
        return "is given, but -i and -iw use none";
    case ToolError::ArgumentsAfterParam2:
        return "on, are more than any option takes";
    case ToolError::HeaderCoversLittle:
        return "its header covers less than half of it";
    case ToolError::HeaderPromisesMore:
        return "its header promises more cells than it holds";
    case ToolError::CopyStoppedPartWay:
        return "the system stopped copying part way";
    case ToolError::StageCameBackShort:
        return "the new map written first read back short";
    case ToolError::NewFileReplaced:
        return "another file took the new file's name";
    case ToolError::NoBytesTaken:
        return "the file takes no more bytes";
    case ToolError::DescriptorOnInput:
        return "it is open on INPUT, which a write at its position would overwrite before it is read";
    case ToolError::OutputKeptReplaced:
        return "another process kept putting a file in its place";
    }
    return "unknown error";
}

std::string_view RefusedArgument(const std::error_code& code) noexcept
{
    if (code.category() != ToolCategory()) {
        return {};
    }
    switch (static_cast<ToolError>(code.value())) {
    case ToolError::Param1NamesFile:
    case ToolError::Param1NotNumber:
        return "PARAM1";
    case ToolError::Param2NamesFile:
    case ToolError::Param2NotNumber:
    case ToolError::Param2Unused:
        return "PARAM2";
    case ToolError::OptionNamesFile:
    case ToolError::OptionUnknown:
    case ToolError::Param2Missing:
        return "OPTION";
    case ToolError::ArgumentsAfterParam2:
        return "the arguments after PARAM2, from";
    case ToolError::ChangedWhileRead:
    case ToolError::HeaderCoversLittle:
    case ToolError::HeaderPromisesMore:
    case ToolError::CopyStoppedPartWay:
    case ToolError::StageCameBackShort:
    case ToolError::NewFileReplaced:
    case ToolError::NoBytesTaken:
    case ToolError::DescriptorOnInput:
    case ToolError::OutputKeptReplaced:
        break;
    }
    return {};
}

std::string_view ProgramForCellWidth(unsigned cellWidth) noexcept
{
    return cellWidth == 1 ? "cellnudge8" : "cellnudge";
}

}  // namespace cellnudge
