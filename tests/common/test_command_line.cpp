/*
 * Runs argument lists through two layers: `program_command_line` declares the program's options,
 * `parse` checks a list against them, and `program_options_from` turns the result into typed
 * options. Wrong input surfaces as a `UsageError`. The last two tests skip the program layer and
 * declare small command lines of their own, so that parsing rules and message texts are pinned
 * down apart from the program's options.
 */
#include "common/command_line.h"
#include "shell/program_command_line.h"

#include <gtest/gtest.h>

using namespace hygrowart;

TEST(ProgramCommandLine, AliasesAndCombinationsReachTheSameOptions)
{
    const CommandLine command_line = program_command_line();
    struct Case {
        std::vector<std::string> arguments;
        bool show, autostart, quit, version;
    };
    // `--exit` and `--stop` both end up in `quit`, and giving a flag twice is no error. `show`, by
    // contrast, stays set next to `version`: neither switches the other off.
    const std::vector<Case> cases = {
        {{}, false, false, false, false},
        {{"--show"}, true, false, false, false},
        {{"--show", "--autostart"}, true, true, false, false},
        {{"--quit"}, false, false, true, false},
        {{"--exit"}, false, false, true, false},
        {{"--stop", "--stop"}, false, false, true, false},
        {{"--version", "--show"}, true, false, false, true},
    };
    for (const Case& c : cases) {
        const ProgramOptions options = program_options_from(command_line.parse(c.arguments));
        EXPECT_EQ(options.show, c.show);
        EXPECT_EQ(options.autostart, c.autostart);
        EXPECT_EQ(options.quit, c.quit);
        EXPECT_EQ(options.version, c.version);
    }
}

TEST(ProgramCommandLine, UnknownOptionsAndStrayWordsAreUsageErrors)
{
    const CommandLine command_line = program_command_line();
    EXPECT_THROW(command_line.parse({"--versions"}), UsageError);
    EXPECT_THROW(command_line.parse({"show"}), UsageError);
    // A flag takes no value, so the equals form is refused although `--show` itself is known.
    EXPECT_THROW(command_line.parse({"--show=1"}), UsageError);
    // The usage line names only `--quit`, not its aliases, and the message follows on a line of
    // its own.
    EXPECT_EQ(command_line.usage_error_text("unbekanntes Argument: x"),
        "Aufruf: hygrowart [-h] [--show] [--autostart] [--quit] [--version] [--headless] [--read-device-memory "
        "ADRESSE] [--minutes MINUTEN]\n"
        "hygrowart: Fehler: unbekanntes Argument: x\n");
}

TEST(ProgramCommandLine, AMemoryReadNeedsAnAddressAndMinutesWithinTheSensorsMemory)
{
    const CommandLine command_line = program_command_line();
    // Parsing and conversion run in one call, so a throw below may come from either step.
    const auto options
        = [&](std::vector<std::string> arguments) { return program_options_from(command_line.parse(arguments)); };
    const ProgramOptions defaults = options({"--read-device-memory", "A4:C1:38:12:34:56"});
    EXPECT_EQ(defaults.read_device_memory, "A4:C1:38:12:34:56");
    EXPECT_EQ(defaults.minutes, 1440);
    // The largest accepted value: 28800 minutes are 20 days of 1440 minutes, and one minute more
    // is refused below.
    EXPECT_EQ(options({"--read-device-memory=A4:C1:38:12:34:56", "--minutes", "28800"}).minutes, 28800);
    EXPECT_TRUE(options({"--headless"}).headless);
    EXPECT_FALSE(options({"--headless"}).read_device_memory);
    // In order: a blank address, minutes without an address, one below the range, one above it,
    // and a value that is not a whole number.
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>> {{"--read-device-memory", "  "},
             {"--minutes", "60"}, {"--read-device-memory", "A", "--minutes", "0"},
             {"--read-device-memory", "A", "--minutes", "28801"}, {"--read-device-memory", "A", "--minutes", "1,5"}}) {
        EXPECT_THROW(options(wrong), UsageError) << wrong.back();
    }
}

TEST(CommandLine, LastValueWinsAndEqualsFormIsAccepted)
{
    CommandLine command_line("werkzeug", "Beschreibung");
    command_line.add_value({"--seconds"}, "SEKUNDEN", "Dauer");
    // Both spellings write to the same option, so the later -2 replaces 4, and its leading dash
    // does not turn it into an option.
    const ParsedArguments parsed = command_line.parse({"--seconds", "4", "--seconds=-2", "-h"});
    EXPECT_EQ(parsed.value("--seconds"), "-2");
    EXPECT_TRUE(parsed.help_requested);
    // Asking for a name that was never declared gives an empty value instead of an error.
    EXPECT_FALSE(parsed.value("--json").has_value());
}

TEST(CommandLine, PositionalArgumentsAreRequiredAndCountedOnce)
{
    CommandLine command_line("werkzeug import", "Beschreibung");
    command_line.add_value({"--database"}, "DATEI", "Datenbank");
    command_line.add_positional("PFAD", "Datei oder Ordner");
    // The word after a value option belongs to it even with a leading dash; only the path is left
    // as a positional.
    const ParsedArguments parsed = command_line.parse({"--database", "-x.sqlite3", "/post/ordner"});
    EXPECT_EQ(parsed.positionals, std::vector<std::string> {"/post/ordner"});
    EXPECT_EQ(parsed.value("--database"), "-x.sqlite3");
    EXPECT_EQ(command_line.parse({"ordner", "--database=d"}).positionals, std::vector<std::string> {"ordner"});

    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } wrong[] = {
        {{}, "Argument PFAD fehlt"},
        {{"--database", "d"}, "Argument PFAD fehlt"},
        {{"a", "b"}, "unbekanntes Argument: b"},
        {{"-a"}, "unbekanntes Argument: -a"},
    };
    for (const auto& c : wrong) {
        // The message is compared as well as the type, hence the explicit catch; the failure line
        // is reached only if `parse` returns.
        try {
            command_line.parse(c.arguments);
            ADD_FAILURE() << c.message;
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // A request for help lifts the demand for PFAD, which is missing here.
    EXPECT_TRUE(command_line.parse({"--help"}).help_requested);
    EXPECT_EQ(command_line.usage_line(), "Aufruf: werkzeug import [-h] [--database DATEI] PFAD\n");
    EXPECT_NE(command_line.help_text().find("Argumente:\n  PFAD"), std::string::npos) << command_line.help_text();
}
