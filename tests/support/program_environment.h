#pragma once

// The environment in which the end-to-end tests start the real programs: offscreen, with every
// folder the program writes to (data, control, configuration, runtime) inside `folder`, and no
// session bus, so no keyring of the machine's user is touched.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace hygrowart::testing {

inline QProcessEnvironment program_environment(const QTemporaryDir& folder, const QString& data_folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HYGROWART_DATA_DIR"), data_folder);
    environment.insert(QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("lokal")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("share")));
    const QString runtime = folder.filePath(QStringLiteral("runtime"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // No update service of the developer's: a test that wants one sets its own.
    environment.remove(QStringLiteral("HYGROWART_UPDATE_URL"));
    // Qt wants the runtime folder private to its user.
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return environment;
}

} // namespace hygrowart::testing
