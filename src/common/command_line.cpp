/*
 * Parses arguments against a table of declared options and positionals, and builds the usage and
 * help texts from the same table, so the texts follow the declarations. All declarations have to
 * be made before parse() is called. Results are filed under an option's first name whichever
 * spelling was typed, and parse() reports wrong use by throwing, with a message that
 * usage_error_text() can frame for printing.
 */
#include "common/command_line.h"

#include <algorithm>

namespace hygrowart {

// `name` must be the flag's first name; an alias is not found even if the user typed it.
bool ParsedArguments::has_flag(const std::string& name) const
{
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// Empty optional when the option was not given; "--seconds=" gives an empty string instead.
std::optional<std::string> ParsedArguments::value(const std::string& name) const
{
    const auto found = values.find(name);
    if (found == values.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Declares help before anything else, so it leads the usage line and the option list. parse()
// recognises it by its first name "-h", which must stay in step with this entry.
CommandLine::CommandLine(std::string program, std::string description)
    : _program(std::move(program)), _description(std::move(description))
{
    _options.push_back({{"-h", "--help"}, std::nullopt, "diese Hilfe anzeigen und beenden"});
}

void CommandLine::add_flag(std::vector<std::string> names, std::string help)
{
    _options.push_back({std::move(names), std::nullopt, std::move(help)});
}

void CommandLine::add_value(std::vector<std::string> names, std::string value_name, std::string help)
{
    _options.push_back({std::move(names), std::move(value_name), std::move(help)});
}

// The value name doubles as the entry's only name, which is what the usage, help and error texts
// print.
void CommandLine::add_positional(std::string value_name, std::string help)
{
    _positionals.push_back({{value_name}, value_name, std::move(help)});
}

// Compares whole spellings, so abbreviations do not match. The pointer leads into _options and
// holds only until another option is added.
const CommandLine::Option* CommandLine::find(const std::string& name) const
{
    for (const Option& option : _options) {
        if (std::find(option.names.begin(), option.names.end(), name) != option.names.end()) {
            return &option;
        }
    }
    return nullptr;
}

ParsedArguments CommandLine::parse(const std::vector<std::string>& arguments) const
{
    ParsedArguments parsed;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        std::string name = argument;
        std::optional<std::string> attached_value;
        // Only the first equals sign splits: "--filter=a=b" gives the name "--filter" and the
        // value "a=b". Arguments with a single dash are not split.
        if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            name = argument.substr(0, equals);
            attached_value = argument.substr(equals + 1);
        }
        const Option* option = find(name);
        // Known options are looked up first. Once every declared positional is filled, a further
        // plain argument falls through to the unknown-argument error.
        if (option == nullptr && !argument.starts_with("-") && parsed.positionals.size() < _positionals.size()) {
            parsed.positionals.push_back(argument);
            continue;
        }
        if (option == nullptr) {
            throw UsageError("unbekanntes Argument: " + argument);
        }
        const std::string& key = option->names.front();
        if (!option->value_name) {
            if (attached_value) {
                throw UsageError("Argument " + key + " erwartet keinen Wert");
            }
            // Help does not end the parsing, so an unknown argument after "-h" still throws.
            if (key == "-h") {
                parsed.help_requested = true;
            } else if (!parsed.has_flag(key)) {
                parsed.flags.push_back(key);
            }
            continue;
        }
        if (!attached_value) {
            if (index + 1 >= arguments.size()) {
                throw UsageError("Argument " + key + " erwartet einen Wert");
            }
            // Takes the next argument whatever it looks like, so "--seconds -5" gives the value
            // "-5". The increment keeps the loop from reading it again as an option.
            attached_value = arguments[++index];
        }
        parsed.values[key] = *attached_value; // the last one given wins
    }
    // Positionals fill in order, so the number given is also the index of the first one missing.
    if (!parsed.help_requested && parsed.positionals.size() < _positionals.size()) {
        throw UsageError("Argument " + _positionals[parsed.positionals.size()].names.front() + " fehlt");
    }
    return parsed;
}

// Repeats the value name after each spelling: "-s N, --seconds N".
std::string CommandLine::invocation(const Option& option)
{
    std::string text;
    for (const std::string& name : option.names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
        if (option.value_name) {
            text += " " + *option.value_name;
        }
    }
    return text;
}

std::string CommandLine::usage_line() const
{
    std::string line = "Aufruf: " + _program;
    for (const Option& option : _options) {
        line += " [" + option.names.front();
        if (option.value_name) {
            line += " " + *option.value_name;
        }
        line += "]";
    }
    for (const Option& positional : _positionals) {
        line += " " + positional.names.front();
    }
    return line + "\n";
}

std::string CommandLine::help_text() const
{
    // The column is as wide as the longest entry of both lists. This keeps the subtractions below
    // from going under zero and lines up the help texts across both sections: with a width of 11,
    // "-h, --help" (10 characters) is followed by three spaces.
    std::size_t width = 0;
    for (const Option& option : _options) {
        width = std::max(width, invocation(option).size());
    }
    for (const Option& positional : _positionals) {
        width = std::max(width, positional.names.front().size());
    }
    std::string text = usage_line() + "\n" + _description + "\n\n";
    if (!_positionals.empty()) {
        text += "Argumente:\n";
        for (const Option& positional : _positionals) {
            const std::string& left = positional.names.front();
            text += "  " + left + std::string(width - left.size() + 2, ' ') + positional.help + "\n";
        }
        text += "\n";
    }
    text += "Optionen:\n";
    for (const Option& option : _options) {
        const std::string left = invocation(option);
        text += "  " + left + std::string(width - left.size() + 2, ' ') + option.help + "\n";
    }
    return text;
}

std::string CommandLine::usage_error_text(const std::string& message) const
{
    return usage_line() + _program + ": Fehler: " + message + "\n";
}

} // namespace hygrowart
