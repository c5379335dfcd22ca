#pragma once

// The environment in which the end-to-end tests start the real programs: offscreen, with every
// folder the program writes to (data, control, configuration, runtime) inside `folder`, no
// session bus, so no keyring of the machine's user is touched, and an update service on
// loopback, so no test looks up the built-in address.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace hygrowart::testing {

// Port 1 takes root to open and nothing in the tests listens on it: every update check made
// with this address fails at once without leaving the computer.
inline const QString CLOSED_UPDATE_URL = QStringLiteral("http://127.0.0.1:1/version.json");

inline QProcessEnvironment program_environment(const QString& folder, const QString& data_folder)
{
    const QDir root(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HYGROWART_DATA_DIR"), data_folder);
    environment.insert(QStringLiteral("LOCALAPPDATA"), root.filePath(QStringLiteral("lokal")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("share")));
    const QString runtime = root.filePath(QStringLiteral("runtime"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Never the developer's update service, never the built-in one: a test that wants an answer
    // starts its own service and sets its address instead.
    environment.insert(QStringLiteral("HYGROWART_UPDATE_URL"), CLOSED_UPDATE_URL);
    // Qt wants the runtime folder private to its user.
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return environment;
}

inline QProcessEnvironment program_environment(const QTemporaryDir& folder, const QString& data_folder)
{
    return program_environment(folder.path(), data_folder);
}

} // namespace hygrowart::testing
