#pragma once

// Sets environment variables for one test and restores the previous values afterwards.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hygrowart::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->second) {
                qputenv(it->first.c_str(), *it->second);
            } else {
                qunsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnvironment& set(const char* name, const QString& value)
    {
        remember(name);
        qputenv(name, value.toUtf8());
        return *this;
    }
    ScopedEnvironment& unset(const char* name)
    {
        remember(name);
        qunsetenv(name);
        return *this;
    }

    // The folders the program's objects write to (data in "daten", control, configuration and
    // shared data) inside `folder`, for a test that runs them in its own process.
    ScopedEnvironment& use_program_folders(const QString& folder)
    {
        const auto below = [&folder](const char* name) { return QDir(folder).filePath(QString::fromUtf8(name)); };
        return set("HYGROWART_DATA_DIR", below("daten"))
            .set("LOCALAPPDATA", below("lokal"))
            .set("XDG_CONFIG_HOME", below("config"))
            .set("XDG_DATA_HOME", below("share"));
    }

private:
    void remember(const char* name)
    {
        _saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<QByteArray>>> _saved;
};

} // namespace hygrowart::testing
