// SPDX-License-Identifier: MIT
// The console-control handler that calls the fatal cleanup. That handler
// runs on a thread of its own, so the handlers are held by a lock, which the
// handler keeps once it has it: no rename can follow its removal. The lock
// needs no setting up, so a run that ends before PrepareProcess can still
// take it.

#include "Windows.hpp"

#include <atomic>

namespace cellnudge::platform {
namespace {

SRWLOCK gHandlersLock = SRWLOCK_INIT;
std::atomic<void (*)() noexcept> gFatalCleanup{nullptr};

// The console interrupts wait (DeferFatalSignals), and how many came.
std::atomic<bool> gDeferring{false};
std::atomic<int> gDeferredEvents{0};

BOOL WINAPI CleanUpOnControl(DWORD /*event*/)
{
    // While a step that must not be cut short runs, the first interrupt
    // waits for its end; a second ends the run at once.
    if (gDeferring.load() && gDeferredEvents.fetch_add(1) == 0) {
        while (gDeferring.load()) {
            Sleep(1);
        }
    }
    AcquireSRWLockExclusive(&gHandlersLock);
    if (void (*cleanup)() noexcept = gFatalCleanup.load()) {
        cleanup();
    }
    // End as an interrupted console program ends, with the status that says
    // so; the lock stays taken, so the main thread renames nothing meanwhile.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

void WatchConsoleControl()
{
    SetConsoleCtrlHandler(CleanUpOnControl, TRUE);
}

void CatchFatalSignals() noexcept
{
    // The console handler is set once, as the process starts
    // (WatchConsoleControl): one call, nothing to save by waiting.
}

void HoldHandlers() noexcept
{
    AcquireSRWLockExclusive(&gHandlersLock);
}

void ReleaseHandlers() noexcept
{
    ReleaseSRWLockExclusive(&gHandlersLock);
}

void BlockFatalSignals() noexcept
{
    // An interrupt meanwhile waits on the lock: it is held as any hold is.
    HoldHandlers();
}

void UnblockFatalSignals() noexcept
{
    ReleaseHandlers();
}

void DeferFatalSignals() noexcept
{
    gDeferredEvents.store(0);
    gDeferring.store(true);
}

void ActOnDeferredSignals() noexcept
{
    gDeferring.store(false);
    // The interrupt that waited ends the run now, on its own thread: this
    // one waits for it.
    if (gDeferredEvents.load() != 0) {
        Sleep(INFINITE);
    }
}

void SetFatalCleanup(void (*cleanup)() noexcept) noexcept
{
    gFatalCleanup.store(cleanup);
}

void RemovePendingTemporary() noexcept
{
    const HandlersHeld held;
    if (void (*cleanup)() noexcept = gFatalCleanup.load()) {
        cleanup();
    }
}

}  // namespace cellnudge::platform
