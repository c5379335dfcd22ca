#include "platform/autostart.h"

#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <exception>
#include <vector>

// The entry is an XDG autostart file. Its Exec key carries the launch command in the desktop
// entry quoting, so a program path with blanks, "$" or backslashes starts as it should; reading
// undoes that quoting and gives back the launch command's own text form: the program in double
// quotes, then the arguments separated by blanks.

namespace hygrowart {

namespace {

const QString ENTRY_FILE = QStringLiteral("autostart/Hygrowart.desktop");

QString entry_path()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return folder.isEmpty() ? QString() : QDir(folder).filePath(ENTRY_FILE);
}

std::filesystem::path native(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// The launch command as arguments: a leading quoted program runs to the last double quote
// (its arguments never contain one), the rest are words separated by blanks.
std::vector<std::string> command_arguments(const std::string& command)
{
    std::vector<std::string> arguments;
    std::string rest = command;
    if (!rest.empty() && rest.front() == '"') {
        const auto closing = rest.rfind('"');
        if (closing > 0) {
            arguments.push_back(rest.substr(1, closing - 1));
            rest = rest.substr(closing + 1);
        }
    }
    std::string word;
    for (const char c : rest) {
        if (c == ' ') {
            if (!word.empty()) {
                arguments.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        arguments.push_back(word);
    }
    return arguments;
}

bool needs_quotes(const std::string& argument)
{
    return argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
}

std::string exec_value_from_command(const std::string& command)
{
    std::string exec;
    bool first = true;
    for (const std::string& argument : command_arguments(command)) {
        if (!first) {
            exec += ' ';
        }
        // The program is always quoted, as in the launch command.
        const bool quoted = first || needs_quotes(argument);
        first = false;
        if (quoted) {
            exec += '"';
        }
        for (const char c : argument) {
            if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
                exec += '\\';
            }
            exec += c;
            if (c == '%') {
                exec += '%'; // a literal percent sign, not a field code
            }
        }
        if (quoted) {
            exec += '"';
        }
    }
    // The general escapes of a desktop entry value come on top of the Exec quoting.
    std::string value;
    for (const char c : exec) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string unescape_value(const std::string& value)
{
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
        case 's':
            text += ' ';
            break;
        case 'n':
            text += '\n';
            break;
        case 't':
            text += '\t';
            break;
        case 'r':
            text += '\r';
            break;
        case '\\':
            text += '\\';
            break;
        default: // not a value escape: left for the Exec quoting
            text += '\\';
            text += next;
        }
    }
    return text;
}

// The launch command behind an Exec value, or nothing when the value is malformed.
std::optional<std::string> command_from_exec_value(const std::string& value)
{
    const std::string exec = unescape_value(value);
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ' || exec[i] == '\t') {
            ++i;
            continue;
        }
        std::string argument;
        if (exec[i] == '"') {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                if (exec[i] == '\\' && i + 1 < exec.size()) {
                    argument += exec[i + 1];
                    i += 2;
                } else if (exec[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    argument += exec[i++];
                }
            }
            if (!closed) {
                return std::nullopt;
            }
        } else {
            while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
                argument += exec[i++];
            }
        }
        std::string literal;
        for (std::size_t k = 0; k < argument.size(); ++k) {
            literal += argument[k];
            if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%') {
                ++k;
            }
        }
        arguments.push_back(literal);
    }
    if (arguments.empty()) {
        return std::nullopt;
    }
    std::string command = '"' + arguments.front() + '"';
    for (std::size_t k = 1; k < arguments.size(); ++k) {
        command += ' ' + arguments[k];
    }
    return command;
}

} // namespace

std::optional<std::string> read_autostart_command()
{
    const QString path = entry_path();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    bool in_entry_group = false;
    std::optional<std::string> exec;
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.indexOf('=');
        if (!in_entry_group || line.startsWith('#') || equals < 0) {
            continue;
        }
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        // A desktop session's own switch for the entry turns it off without removing it.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return std::nullopt;
        }
        if (key == "Exec") {
            exec = value.toStdString();
        }
    }
    return exec ? command_from_exec_value(*exec) : std::nullopt;
}

bool write_autostart_command(const std::string& command)
{
    const QString path = entry_path();
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    const std::string contents = "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Hygrowart\n"
                                 "Comment=Govee-H5075-Thermo-Hygrometer lokal aufzeichnen\n"
                                 "Exec="
        + exec_value_from_command(command)
        + "\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
    try {
        write_file_atomically(native(path), native(path + QStringLiteral(".tmp")), contents);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool remove_autostart_command()
{
    const QString path = entry_path();
    if (path.isEmpty()) {
        return false;
    }
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace hygrowart
