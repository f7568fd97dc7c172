// Backtraces: capturing the frames of the running thread and printing them as text.
//
// Capture is split from printing so that a fatal-signal handler can capture on the faulting
// thread (capture_frames is async-signal-safe once warm_up_unwinder has run) and leave the
// symbol lookup, which allocates and reads debug information, to a thread of its own.
// format_trace resolves frames with backward-cpp (libdw) and lays them out in the trace format:
// a header line, one numbered entry per frame with its function and, when known, its source
// file and line; runtime start-up frames at the bottom and the reporter's own frames at the top
// are summarised in one line each unless the filter is Full; no frames at all print
// "<empty backtrace>". Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivo::backtrace {

// Runs the unwinder once, so that its one-time set-up does not happen inside a signal handler.
void warm_up_unwinder();

// Writes up to `max` frame addresses of the calling thread, innermost first, and returns how
// many. Return addresses are moved back into their call instruction, so each address names the
// line of the call. When `start_pc` is not zero (the faulting instruction of a signal), the
// frames above it (the signal handler's own) are left out. Async-signal-safe after warm-up.
std::size_t capture_frames(void** out, std::size_t max, std::uintptr_t start_pc = 0);

enum class FrameFilter {
  Default,  // summarise the reporter's own frames and the runtime's start-up frames
  Full,     // every frame
};

struct TraceStyle {
  bool colour = false;
  FrameFilter filter = FrameFilter::Default;
};

// The style the environment asks for on standard error: no colour when NO_COLOR is set and not
// empty, colour when FORCE_COLOR or CLICOLOR_FORCE is set to anything but "" or "0", otherwise
// colour exactly when standard error is a terminal; every frame when KIVO_BACKTRACE is "full".
TraceStyle style_for_stderr();

// The frames resolved and laid out in the trace format, ending with a line feed.
std::string format_trace(std::span<void* const> frames, const TraceStyle& style);

// Writes all of `text` to file descriptor `fd`, retrying short writes; errors are ignored.
void write_all(int fd, std::string_view text) noexcept;

}  // namespace kivo::backtrace
