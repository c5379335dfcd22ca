/*
 * Takes over Qt's messages and writes them to a log file of limited size. install_log_file keeps
 * one process-wide LogWriter and makes write_record Qt's handler; from there a record goes through
 * the repeat check in LogWriter::write, is formatted by log_line and reaches the file in append,
 * which calls rotate first when the file would grow too big. Without an open file the lines go to
 * standard error. install_mutex guards the pointer to the writer, the writer's _mutex its file and
 * open windows; rotate, append and write_summaries expect the caller to hold _mutex.
 */
#include "shell/app_log.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>

namespace hygrowart {

namespace {

std::mutex install_mutex;
LogWriter* process_log = nullptr; // lives as long as the process: records may come until exit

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

void write_to_stderr(const QString& line)
{
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
}

void write_record(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg) {
        return; // the log keeps INFO and above
    }
    LogWriter* log = nullptr;
    {
        const std::lock_guard lock(install_mutex);
        log = process_log;
    }
    if (log != nullptr && log->is_open()) {
        log->write(type, message, QString::fromUtf8(context.category != nullptr ? context.category : ""));
    } else {
        write_to_stderr(log_line(QDateTime::currentDateTime(), type, message));
    }
}

} // namespace

QString log_line(const QDateTime& when, QtMsgType type, const QString& message)
{
    // One record per line, so that each can be found with grep: line breaks become " · ".
    QString one_line = message;
    // The pair goes first: replaced singly, a CR LF would show up as two separators instead of
    // one.
    one_line.replace(QStringLiteral("\r\n"), QStringLiteral(" · "));
    one_line.replace(u'\n', QStringLiteral(" · "));
    one_line.replace(u'\r', QStringLiteral(" · "));
    // A name or request from outside must not move a terminal's cursor or ring its bell.
    for (QChar& character : one_line) {
        const char16_t code = character.unicode();
        if ((code < 0x20 && code != u'\t') || code == 0x7f) {
            character = QChar(0xfffd);
        }
    }
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + u' ' + QString::fromLatin1(level_name(type))
        + u' ' + one_line;
}

// Limits below 1024 bytes or one kept file are raised to those. _rotate_at starts from the raised
// value, so _file_bytes must stay declared before it.
LogWriter::LogWriter(QString path, std::int64_t file_bytes, int files_kept, Now now)
    : _path(std::move(path)),
      _file_bytes(std::max<std::int64_t>(file_bytes, 1024)),
      _files_kept(std::max(files_kept, 1)),
      _rotate_at(_file_bytes),
      _now(std::move(now)),
      _file(std::make_unique<QFile>(_path))
{
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        _file.reset();
    }
}

bool LogWriter::is_open() const
{
    const std::lock_guard lock(_mutex);
    return _file != nullptr;
}

LogWriter::~LogWriter()
{
    flush_repeats();
}

void LogWriter::flush_repeats()
{
    const std::lock_guard lock(_mutex);
    write_summaries(_now(), true);
}

void LogWriter::write(QtMsgType type, const QString& message, const QString& source)
{
    if (type == QtDebugMsg) {
        return;
    }
    const QDateTime now = _now();
    const std::lock_guard lock(_mutex);
    // Ended windows close before the lookup. The same warning at 0, 20, 40 and 65 s is written at
    // 0 and counted up to 3; at 65 s the summary "(3-mal in 60 s)" comes first, then the text
    // again, opening a new window. No timer does this: a summary waits for the next record or a
    // flush.
    write_summaries(now, false);
    if (type != QtInfoMsg) {
        QString key = QString::number(int(type)) + u'\x1f' + source + u'\x1f' + message;
        const auto found = _repeats.find(key);
        if (found != _repeats.end()) {
            ++found->second.count;
            return;
        }
        // Thousands of different texts are no repeat; their windows close at once.
        constexpr std::size_t MOST_WINDOWS = 1000;
        if (_repeats.size() >= MOST_WINDOWS) {
            write_summaries(now, true);
        }
        _repeats.emplace(std::move(key), Repeat {now, 1, type, message});
    }
    append(log_line(now, type, message));
}

void LogWriter::write_summaries(const QDateTime& now, bool every)
{
    for (auto repeat = _repeats.begin(); repeat != _repeats.end();) {
        if (!every && repeat->second.first.msecsTo(now) < REPEAT_WINDOW_MS) {
            ++repeat;
            continue;
        }
        if (repeat->second.count > 1) {
            append(log_line(now, repeat->second.type,
                repeat->second.message + QStringLiteral(" (%1-mal in 60 s)").arg(repeat->second.count)));
        }
        repeat = _repeats.erase(repeat);
    }
}

void LogWriter::append(const QString& text)
{
    const QByteArray line = (text + u'\n').toUtf8();
    // A line that lands exactly on the limit still fits. An empty file is not rotated, so a line
    // longer than the limit is written whole instead of moving empty files along.
    if (_file != nullptr && _file->size() > 0 && _file->size() + line.size() > _rotate_at) {
        rotate();
    }
    if (_file != nullptr) {
        _file->write(line);
        _file->flush();
    } else {
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    }
}

void LogWriter::rotate()
{
    // The file is closed first: Windows renames no open file.
    _file->close();
    const auto numbered = [this](int number) -> QString { return _path + u'.' + QString::number(number); };
    // The highest number goes first and the loop runs downwards, because QFile::rename refuses an
    // existing target: with 5 kept, .5 is removed, .4 becomes .5, and so on until .1 is free for
    // the current file.
    QFile::remove(numbered(_files_kept));
    for (int number = _files_kept - 1; number >= 1; --number) {
        if (QFile::exists(numbered(number))) {
            QFile::rename(numbered(number), numbered(number + 1));
        }
    }
    const bool moved = QFile::rename(_path, numbered(1));
    // A log that cannot be moved (another program holds it open) is appended to as before, and
    // tried again an eighth of the size later.
    _rotate_at = moved ? _file_bytes : _rotate_at + _file_bytes / 8;
    // Truncating a file that did not move would wipe its records, hence Append in that case.
    if (!_file->open(QIODevice::WriteOnly | (moved ? QIODevice::Truncate : QIODevice::Append))) {
        _file.reset();
        // Not through Qt's logging: _mutex is held here, and the message would come back to this
        // writer and wait for it.
        write_to_stderr(log_line(_now(), QtCriticalMsg,
            QStringLiteral("Die Protokolldatei %1 kann nicht mehr geschrieben werden.")
                .arg(QDir::toNativeSeparators(_path))));
    }
}

void install_log_file(const QString& path)
{
    {
        const std::lock_guard lock(install_mutex);
        auto log = std::make_unique<LogWriter>(path);
        // The first writer that opens stays for good; a later call's writer is closed again here.
        if (log->is_open() && process_log == nullptr) {
            process_log = log.release();
        }
    }
    // Repeats still held back reach the file when the program ends.
    static std::once_flag flush_at_exit;
    std::call_once(flush_at_exit, [] {
        std::atexit([] {
            LogWriter* log = nullptr;
            {
                const std::lock_guard lock(install_mutex);
                log = process_log;
            }
            if (log != nullptr) {
                log->flush_repeats();
            }
        });
    });
    qInstallMessageHandler(write_record);
}

} // namespace hygrowart
