#include "platform/installation_id_store.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

// The user's settings of organisation BrackwaldSoftware, application Hygrowart, live in
// BrackwaldSoftware/Hygrowart.conf in the user's configuration folder. The path is looked up
// at every use rather than left to QSettings, which remembers its folders for the life of the
// process, so that XDG_CONFIG_HOME is honoured whenever it changes.

namespace hygrowart {

namespace {

const QString VALUE_NAME = QStringLiteral("k_4f1d8a7e2c");

class ConfigFileInstallationIdStore final : public InstallationIdStore {
public:
    std::optional<std::string> read() override
    {
        const QString path = settings_file();
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            return std::nullopt;
        }
        const QSettings settings(path, QSettings::IniFormat);
        const QVariant value = settings.value(VALUE_NAME);
        if (settings.status() != QSettings::NoError || value.typeId() != QMetaType::QString) {
            return std::nullopt;
        }
        return value.toString().toStdString();
    }

    bool write(const std::string& id) override
    {
        const QString path = settings_file();
        if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) {
            return false;
        }
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(VALUE_NAME, QString::fromStdString(id));
        settings.sync();
        return settings.status() == QSettings::NoError;
    }

private:
    static QString settings_file()
    {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("BrackwaldSoftware/Hygrowart.conf"));
    }
};

} // namespace

std::unique_ptr<InstallationIdStore> platform_installation_id_store()
{
    return std::make_unique<ConfigFileInstallationIdStore>();
}

} // namespace hygrowart
