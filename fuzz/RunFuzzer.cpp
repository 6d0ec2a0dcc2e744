// Fuzzes a whole run in memory: random map bytes, option, parameters, cell
// width and read sizes. Every block size must give the bytes that one block
// covering the whole map gives, at the map's length, with its header intact.
#include "tests/MemoryFiles.hpp"
#include "tool/MapBuffer.hpp"
#include "tool/RunTool.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using cellnudge::testing::Bytes;

void Require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

Bytes RunInMemory(unsigned cellWidth, const Bytes& map, const std::string& option, const std::string& param1,
                  const std::string& param2, std::size_t blockBytes, std::size_t readLimit)
{
    cellnudge::MapBuffer buffer(cellWidth, blockBytes);
    cellnudge::testing::MemorySource source{map, readLimit};
    cellnudge::testing::MemorySink sink;
    buffer.LoadNext(source);
    const cellnudge::Job job = cellnudge::ChooseJob(option, param1, param2, buffer);
    cellnudge::StreamCells(job, buffer, source, sink);
    return sink.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const unsigned cellWidth = provider.ConsumeBool() ? 2 : 1;
    static const char* const kOptions[] = {"-i", "-m", "-iw", "-mw"};
    const std::uint8_t choice = provider.ConsumeIntegral<std::uint8_t>();
    const std::string option = choice < 200 ? kOptions[choice % 4] : provider.ConsumeRandomLengthString(4);
    const std::string param1 = provider.ConsumeRandomLengthString(12);
    const std::string param2 = provider.ConsumeRandomLengthString(12);
    const std::size_t readLimit = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::vector<std::uint8_t> rest = provider.ConsumeRemainingBytes<std::uint8_t>();
    Bytes map(rest.size());
    for (std::size_t index = 0; index < rest.size(); ++index) {
        map[index] = static_cast<std::byte>(rest[index]);
    }

    const Bytes whole = RunInMemory(cellWidth, map, option, param1, param2, map.size() + 2 * cellWidth, SIZE_MAX);
    Require(whole.size() == map.size());
    const bool headered = option != "-iw" && option != "-mw";
    for (std::size_t index = 0; headered && index < std::min<std::size_t>(map.size(), 2 * cellWidth); ++index) {
        Require(whole[index] == map[index]);
    }
    for (std::size_t blockBytes = 1; blockBytes <= map.size() + 1; ++blockBytes) {
        Require(RunInMemory(cellWidth, map, option, param1, param2, blockBytes, readLimit) == whole);
    }
    return 0;
}
