// sed: a compiled script and its run over text held in memory.
//
// Supports addresses (line numbers, $, /regex/, \cregexc, first~step, ranges with ",", "+N",
// and "!"), blocks, and the commands s y p P d D n N q Q = a i c h H g G x b t T : l z and
// comments. Regular expressions are basic (or extended with -E) and go through regex.hpp.
// A SedScript is immutable after compile; each run keeps its own state. Calls only regex.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/textproc/regex.hpp"
#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

struct SedCommand;

class SedScript {
 public:
  static constexpr size_t kMaxBuffer = 64u << 20;

  static std::optional<SedScript> compile(std::string_view script, bool extended,
                                          std::string& error);
  // The same, and, for an error about one character (a command or a flag of s that sed does not
  // know), how far into the script it is as GNU sed counts: the characters read up to and with
  // that one; npos for the other errors.
  static std::optional<SedScript> compile(std::string_view script, bool extended, std::string& error,
                                          size_t& error_at);

  struct RunResult {
    std::string out;
    bool quit = false;      // q or Q ran
    int exit_code = 0;      // from q N / Q N
    bool stopped = false;   // the stop callback asked to end (or a buffer grew too large)
    bool too_large = false; // pattern or hold space passed kMaxBuffer
  };

  // Runs over one stream. `quiet` is -n. Every command and every match counts on `stop`;
  // when it says stop the run ends with `stopped` (and stop.failure() tells a matcher's
  // reason, if any).
  // `delim` ends lines: '\n', or '\0' for -z (N, G, H, P, D, =, i, c and l use it too).
  RunResult run(std::string_view text, bool quiet, StopCheck& stop, char delim = '\n') const;

  SedScript();
  ~SedScript();
  SedScript(SedScript&&) noexcept;
  SedScript& operator=(SedScript&&) noexcept;

 private:
  std::vector<std::shared_ptr<SedCommand>> commands_;
};

}  // namespace kivo::shell::textproc
