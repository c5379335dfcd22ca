/*
 * Passes one request from one running instance to another through a JSON file: send_control writes
 * it, take_control_request reads and removes it. Both build the path with control_file_path, so
 * they meet only when given the same folder. The reader may look while the file is still being
 * written, and therefore removes it only once it holds a complete JSON object.
 */
#include "shell/control_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace hygrowart {

namespace {

QString control_file_path(const QString& control_folder)
{
    return QDir(control_folder).filePath(QStringLiteral("control.json"));
}

// Local time without offset, with microseconds only when there are any.
QString local_time_text()
{
    const QDateTime now = QDateTime::currentDateTime();
    const int milliseconds = now.time().msec();
    QString text = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (milliseconds != 0) {
        // Scaled to microseconds and padded to six digits: 42 ms becomes 42000 and is written as
        // „.042000“.
        text += QStringLiteral(".%1").arg(milliseconds * 1000, 6, 10, QLatin1Char('0'));
    }
    return text;
}

} // namespace

void send_control(const QString& control_folder, const ControlRequest& sent)
{
    QDir().mkpath(control_folder);
    nlohmann::ordered_json request;
    request["action"] = sent.action.toStdString();
    request["pid"] = QCoreApplication::applicationPid();
    request["time"] = local_time_text().toStdString();
    if (!sent.address.empty()) {
        request["address"] = sent.address;
        request["minutes"] = sent.minutes;
    }
    // One blank after each comma and colon, as the other instance writes it.
    std::string text = "{";
    bool first = true;
    // Joined by hand because dump() without indentation writes no blanks. Keys and values still go
    // through dump(), so quotes and control characters are escaped.
    for (const auto& item : request.items()) {
        text += (first ? "" : ", ") + nlohmann::json(item.key()).dump() + ": " + item.value().dump();
        first = false;
    }
    text += "}\n";
    QFile file(control_file_path(control_folder));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        throw std::runtime_error(
            "Die Steuerdatei konnte nicht geschrieben werden: " + file.errorString().toStdString());
    }
}

std::optional<ControlRequest> take_control_request(const QString& control_folder)
{
    QFile file(control_file_path(control_folder));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // With exceptions switched off, broken or empty text gives a discarded value, which is not an
    // object.
    const auto request = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!request.is_object()) {
        return std::nullopt; // half written: read again at the next poll
    }
    file.remove();
    ControlRequest taken;
    // A member that is missing or of another type leaves the default in ControlRequest. "pid" and
    // "time" are not read here.
    if (const auto action = request.find("action"); action != request.end() && action->is_string()) {
        taken.action = QString::fromStdString(action->get<std::string>());
    }
    if (const auto address = request.find("address"); address != request.end() && address->is_string()) {
        taken.address = address->get<std::string>();
    }
    if (const auto minutes = request.find("minutes"); minutes != request.end() && minutes->is_number_integer()) {
        taken.minutes = minutes->get<int>();
    }
    return taken;
}

} // namespace hygrowart
