#pragma once

// hygrowart-cli: the program's stores for scripts and benchmarks, on the same data folder and
// settings as the program. One sub-command per task; each prints JSON on standard output.

#include <iosfwd>
#include <string>
#include <vector>

namespace hygrowart {

// `arguments` without the program name. Returns the exit status: 0 done, 1 the task failed
// (German reason on `err`), 2 wrong use of the command line. Progress goes to `err`: rewritten in
// place when `err_is_terminal`, else one line per update.
int run_cli_tool(
    const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool err_is_terminal = false);

} // namespace hygrowart
