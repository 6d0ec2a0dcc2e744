// SPDX-License-Identifier: MIT
// Code of one layer that includes one header: it compiles only where that
// layer may include it.
#include PROBE_HEADER

int LayerProbe()
{
    return 0;
}
