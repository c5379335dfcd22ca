#pragma once

// A small command-line parser with German usage and help texts, shared by the executables:
// long options with or without a value ("--seconds 5", "--seconds=5"), flags with aliases,
// required positional arguments, and "-h"/"--help".

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hygrowart {

// Wrong use of the command line; the text is German and names the offending argument.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedArguments {
    bool help_requested = false;
    std::map<std::string, std::string> values; // by the option's first name
    std::vector<std::string> flags; // first names of the flags given
    std::vector<std::string> positionals; // in the order declared

    bool has_flag(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
};

class CommandLine {
public:
    CommandLine(std::string program, std::string description);

    // `names` holds the option's spellings, the first one being how results refer to it.
    void add_flag(std::vector<std::string> names, std::string help);
    void add_value(std::vector<std::string> names, std::string value_name, std::string help);
    // A required argument without a name ("PFAD"); anything not starting with "-" fills the next one.
    void add_positional(std::string value_name, std::string help);

    // Throws UsageError on an unknown argument, a missing value or a missing positional argument
    // (unless help was asked for).
    ParsedArguments parse(const std::vector<std::string>& arguments) const;

    std::string usage_line() const;
    std::string help_text() const;
    // What to print to standard error for a usage error: the usage line and the message.
    std::string usage_error_text(const std::string& message) const;

private:
    struct Option {
        std::vector<std::string> names;
        std::optional<std::string> value_name; // absent for a flag
        std::string help;
    };
    const Option* find(const std::string& name) const;
    static std::string invocation(const Option& option);

    std::string _program;
    std::string _description;
    std::vector<Option> _options;
    std::vector<Option> _positionals;
};

} // namespace hygrowart
