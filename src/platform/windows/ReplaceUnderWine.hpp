// SPDX-License-Identifier: MIT
// The switch that only the tests' own entry point sets (tests/windows/
// ReplacingProgram.cpp): the shipped programs never call it, so they always
// write an existing OUTPUT directly under Wine.
#pragma once

namespace cellnudge::platform {

/// From now on, under Wine, an existing OUTPUT is replaced as on Windows
/// itself, carrying and reading back what Wine keeps (the owner, the hidden,
/// system, archive and not-indexed attributes); the DACL, which Wine would
/// turn into another mode, and the creation time, which Wine does not keep,
/// are left as the new file has them. Elsewhere it changes nothing.
void ReplaceExistingUnderWine() noexcept;

}  // namespace cellnudge::platform
