// SPDX-License-Identifier: MIT
// The driver: one invocation of either program, from its arguments to its
// exit status.
#pragma once

#include "MapBuffer.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace cellnudge {

class Terminal;

/// Runs the tool over the process arguments (args[0] is the program itself)
/// and gives the exit status. programName is the upper-case name of the
/// usage line.
int RunTool(unsigned cellWidth, std::string_view programName, std::span<char* const> args);

/// What a run does to the cells, once the option and the header are known.
struct Job {
    enum class Pass { None, AddAll, AddMatching };

    Pass pass = Pass::None;
    /// Byte offset of the first cell visited.
    std::uint64_t firstCell = 0;
    std::uint64_t cellCount = 0;
    std::int32_t amount = 0;
    std::int32_t matchValue = 0;
};

/// Chooses the work from the option, converting the parameter texts it
/// needs. For a headered option (or one that is none of the four) the header
/// is read from the first block, which the buffer must hold. A terminal, if
/// given, is told of an option that is none of the four and of parameter
/// texts that are not wholly numbers.
Job ChooseJob(std::string_view option, std::string_view param1, std::string_view param2, MapBuffer& firstBlock,
              Terminal* terminal = nullptr);

/// Whether the job leaves every cell as it is, whatever the map holds: no
/// pass, no cell in its range, an amount that is a whole multiple of the cell
/// range, or a value to match that no cell can hold. OUTPUT is then a byte
/// copy of INPUT.
bool ChangesNoCell(const Job& job, unsigned cellWidth);

/// Runs the job's pass over the part of its range in the block held.
void ApplyJob(const Job& job, MapBuffer& block);

/// Adjusts and writes the block held, then every later block of source, in
/// file order. sink takes Write(bytes, offset); blockDone is called after
/// each block with the number of bytes done.
template <class Source, class Sink, class BlockDone>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink, BlockDone&& blockDone)
{
    do {
        ApplyJob(job, buffer);
        sink.Write(buffer.Bytes(), buffer.Offset());
        blockDone(buffer.Offset() + buffer.Bytes().size());
    } while (buffer.LoadNext(source));
}

template <class Source, class Sink>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink)
{
    StreamCells(job, buffer, source, sink, [](std::uint64_t /*bytesDone*/) {});
}

}  // namespace cellnudge
