#pragma once

// The bare sqlite3 shell as a benchmark's baseline. Its figure is the sum of its own statement
// timer (".timer on"), so the process start and whatever a script does with the timer off (a
// CSV import, a clean-up, a roll-back) stay outside the clock, as they stay outside ours.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace hygrowart::bench {

struct ShellRun {
    bool succeeded = false;
    double timed_seconds = 0.0; // the statements run while the timer was on
    std::vector<std::string> output; // every other line the shell printed
};

inline ShellRun run_sqlite_shell(
    const std::filesystem::path& database, const std::string& script, bool read_only = false)
{
    const std::filesystem::path script_path = database.parent_path() / "shell-script.sql";
    const std::filesystem::path output_path = database.parent_path() / "shell-output.txt";
    std::ofstream(script_path) << script;
    const std::string command = std::string("sqlite3 -bail ") + (read_only ? "-readonly '" : "'") + database.string()
        + "' < '" + script_path.string() + "' > '" + output_path.string() + "' 2>&1";
    ShellRun run;
    run.succeeded = std::system(command.c_str()) == 0;
    std::ifstream input(output_path);
    const std::regex timer(R"(^Run Time: real ([0-9.]+))");
    std::string line;
    while (std::getline(input, line)) {
        std::smatch match;
        if (std::regex_search(line, match, timer)) {
            run.timed_seconds += std::stod(match[1].str());
        } else {
            run.output.push_back(line);
        }
    }
    return run;
}

} // namespace hygrowart::bench
