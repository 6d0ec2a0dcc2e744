// SPDX-License-Identifier: MIT
// An open file of the run's, as the system names it, closed with its owner.
#pragma once

#include <system_error>
#include <utility>

namespace cellnudge::platform {

/// The system's own name for an open file: a HANDLE on Windows, a
/// descriptor elsewhere.
#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

/// Closes native, and gives what the close said (empty where it worked): a
/// network file system reports a lost write there.
std::error_code CloseNative(NativeHandle native) noexcept;

/// Closes native, ignoring what the close says.
inline void CloseQuietly(NativeHandle native) noexcept
{
    static_cast<void>(CloseNative(native));
}

/// An open file of the run's, closed with its owner unless it stays the
/// caller's (a descriptor OUTPUT names).
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(NativeHandle native, bool owned = true) noexcept : native_(native), open_(true), owned_(owned) {}
    ~Handle()
    {
        if (open_ && owned_) {
            CloseQuietly(native_);
        }
    }
    Handle(Handle&& other) noexcept : native_(other.native_), open_(other.open_), owned_(other.owned_)
    {
        other.open_ = false;
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            Handle gone(std::move(*this));
            native_ = other.native_;
            open_ = other.open_;
            owned_ = other.owned_;
            other.open_ = false;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    explicit operator bool() const noexcept { return open_; }
    bool Owned() const noexcept { return owned_; }
    NativeHandle Native() const noexcept { return native_; }

    /// Gives up the file without closing it.
    NativeHandle Release() noexcept
    {
        open_ = false;
        return native_;
    }

private:
    NativeHandle native_{};
    bool open_ = false;
    bool owned_ = true;
};

/// Closes file, if open, and gives what the close said.
inline std::error_code Close(Handle& file) noexcept
{
    return file ? CloseNative(file.Release()) : std::error_code{};
}

}  // namespace cellnudge::platform
