#pragma once

#include "install/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace install::process {

// What a caller adds to a run.
struct RunOptions {
  // Set on top of the inherited environment, in order (a later pair with the same key wins).
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; absent: the launcher's own.
  std::optional<std::filesystem::path> cwd;
  // Written whole to the child's standard input, which is then closed; absent: /dev/null.
  std::optional<std::string> stdin_bytes;
};

// What a finished run yields. Output is decoded as UTF-8 with U+FFFD for invalid bytes.
struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  // The exit status when the child exited on its own; absent when a signal ended it.
  std::optional<std::int32_t> code;
};

// Runs `program` (a path, or a bare name looked up on PATH) with `args` and waits for it,
// reading both output pipes and feeding the input all the while. The child starts in its own
// process group with the default signal mask and dispositions and no descriptor of the
// launcher but its three standard ones. The deadline counts from the start and bounds the
// whole run: a child still running then is killed with its process group and reaped; a child
// that has ended is judged by its own status once its pipes close or the deadline passes
// (what a descendant still holding them wrote later is not waited for), and its group is
// never signalled. A non-zero exit status is not an error here. Errors: `Step` (program, "não foi possível
// iniciar: {}" / "excedeu {} ms e foi encerrado"), `Io` for pipe and status failures.
// Blocks the calling thread; reaps only its own child.
Result<RunOutput> run_with_options(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options, std::uint64_t timeout_ms);

// `output` unchanged when its code is 0; otherwise `Step` with `step` and
// "código {Some(n)|None}: {last meaningful line of stderr, or "sem saída de erro"}".
Result<RunOutput> require_success(const std::string& step, RunOutput output);

// The last line of `stderr_text` that holds more than white space (kept with its own
// surrounding spaces, without a carriage return before its line feed); absent when none.
std::optional<std::string> last_meaningful_line(const std::string& stderr_text);

}  // namespace install::process
