#pragma once

// Sets environment variables for one test and restores the previous values afterwards.

#include <QByteArray>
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

private:
    void remember(const char* name)
    {
        _saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<QByteArray>>> _saved;
};

} // namespace hygrowart::testing
