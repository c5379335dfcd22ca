#include "shell/app_log.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <mutex>

namespace hygrowart {

namespace {

std::mutex log_mutex;
QFile* log_file = nullptr;

const char* level_name(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "CRITICAL";
    case QtInfoMsg:
    case QtDebugMsg:
        break;
    }
    return "INFO";
}

void write_record(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message)
{
    if (type == QtDebugMsg) {
        return; // the log keeps INFO and above
    }
    const QByteArray line = (log_line(QDateTime::currentDateTime(), type, message) + u'\n').toUtf8();
    const std::lock_guard lock(log_mutex);
    if (log_file != nullptr && log_file->isOpen()) {
        log_file->write(line);
        log_file->flush();
    } else {
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    }
}

} // namespace

QString log_line(const QDateTime& when, QtMsgType type, const QString& message)
{
    // One record per line, so that each can be found with grep: line breaks become " · ".
    QString one_line = message;
    one_line.replace(QStringLiteral("\r\n"), QStringLiteral(" · "));
    one_line.replace(u'\n', QStringLiteral(" · "));
    one_line.replace(u'\r', QStringLiteral(" · "));
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + u' ' + QString::fromLatin1(level_name(type))
        + u' ' + one_line;
}

void install_log_file(const QString& path)
{
    {
        const std::lock_guard lock(log_mutex);
        auto* file = new QFile(path); // lives as long as the process: records may come until exit
        if (file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            log_file = file;
        } else {
            delete file;
        }
    }
    qInstallMessageHandler(write_record);
}

} // namespace hygrowart
