#pragma once

// Sets environment variables for one test and restores them afterwards.

#include <QByteArray>

#include <map>
#include <optional>
#include <string>

namespace hygrowart::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : _previous) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const QByteArray& value)
    {
        if (!_previous.contains(name)) {
            _previous[name]
                = qEnvironmentVariableIsSet(name.c_str()) ? std::optional(qgetenv(name.c_str())) : std::nullopt;
        }
        qputenv(name.c_str(), value);
    }

private:
    std::map<std::string, std::optional<QByteArray>> _previous;
};

} // namespace hygrowart::testing
