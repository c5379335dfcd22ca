/*
 * Builds the German status lines by filling numbered placeholders with counts, names and, in most
 * of them, the time at which the text is made. Each function returns a finished text and keeps
 * nothing, so a line has to be built when its event happens for its time to be right.
 */
#include "shell/status_texts.h"

#include "analysis/measurement_series.h"

#include <QDateTime>

#include <chrono>

namespace hygrowart {

QString status_time()
{
    const auto now = std::chrono::system_clock::now();
    const QString clock = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    return clock + u' ' + QString::fromStdString(timezone_abbreviation(now));
}

QString scan_status_text(std::size_t heard, int accepted, const std::optional<std::string>& error)
{
    if (error) {
        // Both texts go in with one call, so a "%1" inside the error message is left alone and not
        // taken for a placeholder.
        return QStringLiteral("BLE-Fehler um %1: %2").arg(status_time(), QString::fromStdString(*error));
    }
    return QStringLiteral("Letzter Scan %1: %2 Govee H5075 erreichbar, %3 neue Punkte")
        .arg(status_time())
        .arg(heard)
        .arg(accepted);
}

QString proxy_status_text(const std::string& host, int accepted)
{
    return QStringLiteral("ESPHome-Proxy %1: %2 neue H5075-Punkte um %3")
        .arg(QString::fromStdString(host))
        .arg(accepted)
        .arg(status_time());
}

QString received_status_text(
    const char* prefix, int received, int accepted, const std::string& node, const std::vector<std::string>& names)
{
    std::string devices;
    for (const std::string& name : names) {
        // The names "A" and "B" become " (A, B)". The leading blank belongs to the list, so a
        // batch without names leaves no gap before the comma.
        devices += (devices.empty() ? " (" : ", ") + name;
    }
    if (!devices.empty()) {
        devices += ')';
    }
    return QStringLiteral("%1: %2 empfangen, %3 neue Punkte von %4%5, %6 bereits vorhanden")
        .arg(QString::fromUtf8(prefix))
        .arg(received)
        .arg(accepted)
        .arg(QString::fromStdString(node), QString::fromStdString(devices))
        .arg(received - accepted);
}

QString intake_error_text(const std::string& error)
{
    return QStringLiteral("Fehler um %1: %2").arg(status_time(), QString::fromStdString(error));
}

} // namespace hygrowart
