// Unified diffs: reading them (one or more files, git's extended headers tolerated) and
// applying their hunks to a text as GNU patch does: at the expected line, else at the nearest
// offset, else with up to `max_fuzz` lines of context ignored at each end.
// Pure functions over text held in memory; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

struct PatchHunk {
  std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  std::vector<std::string> lines;  // each starting with ' ', '-' or '+', without the newline
  bool old_no_newline = false;     // "\ No newline at end of file" after the old side's last line
  bool new_no_newline = false;
  std::string text;                // the hunk as it stood in the patch (for reject files)
};

struct FilePatch {
  std::string old_name, new_name;      // as written (without timestamps), "/dev/null" kept
  std::string old_stamp, new_stamp;    // what followed the name on the ---/+++ lines (tab and all)
  bool creates = false;                // the old side is /dev/null or dated at the epoch
  bool deletes = false;                // the new side is
  std::size_t header_line = 0;         // 1-based line of the "---" line in the patch
  std::string preamble;                // the patch text before the hunks (headers included)
  std::vector<PatchHunk> hunks;
};

// Reads every file patch of a unified diff; text outside them is ignored. nullopt with `error`
// set when a hunk is malformed.
std::optional<std::vector<FilePatch>> parse_unified_diff(std::string_view text, std::string& error);

struct HunkOutcome {
  bool applied = false;
  std::size_t at = 0;     // the line (1-based, in the patched text) where it went
  long long offset = 0;   // lines from where the patch said
  int fuzz = 0;           // context lines ignored at each end
};

struct ApplyOutcome {
  std::string text;
  std::vector<HunkOutcome> hunks;
};

// Applies the hunks in order (`reverse` swaps their sides); hunks that do not fit are left out.
ApplyOutcome apply_hunks(std::string_view original, const std::vector<PatchHunk>& hunks, bool reverse, int max_fuzz,
                         StopCheck& stop);

// Whether the first hunk fits only the other way round: the patch looks applied already.
bool looks_reversed(std::string_view original, const PatchHunk& hunk, bool reverse);

}  // namespace kivo::shell::textproc
