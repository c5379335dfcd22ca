#pragma once

// The program's log "hygrowart.log": UTF-8, appended, INFO and above, one record per line as
// "2026-08-18 14:03:12,123 INFO message". Every channel of the program ("Hygrowart",
// "Hygrowart.ESPHomeProxy", …) writes here through Qt's logging. The log is kept to a size, so
// years of use never fill the disk: past LOG_FILE_BYTES it moves to "hygrowart.log.1", the older
// ones one number up, and the oldest of LOG_FILES_KEPT is dropped.

#include <QDateTime>
#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace hygrowart {

inline constexpr std::int64_t LOG_FILE_BYTES = std::int64_t {5} << 20;
inline constexpr int LOG_FILES_KEPT = 5; // hygrowart.log.1 … hygrowart.log.5

// Sends every log record of the process to the file from now on. A file that cannot be opened
// leaves the standard error output as the log.
void install_log_file(const QString& path);

// One record as it appears in the file, without the line feed. Control characters other than
// line breaks (ESC, BEL, …) from outside texts are shown as U+FFFD, never written raw.
QString log_line(const QDateTime& when, QtMsgType type, const QString& message);

// The log file with its size limit; thread-safe.
class LogWriter {
public:
    using Now = std::function<QDateTime()>;

    explicit LogWriter(QString path, std::int64_t file_bytes = LOG_FILE_BYTES, int files_kept = LOG_FILES_KEPT,
        Now now = &QDateTime::currentDateTime);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Writes what repeats still hold back.
    ~LogWriter();

    bool is_open() const;
    // Writes one record of INFO and above. A warning or error that `source` repeats word for word
    // within REPEAT_WINDOW is written once; when the window has passed, one more record tells how
    // often it came ("… (12-mal in 60 s)"), so a peer that fails every few seconds cannot fill the log.
    void write(QtMsgType type, const QString& message, const QString& source = {});
    // Writes the summaries of every window still open.
    void flush_repeats();

    static constexpr qint64 REPEAT_WINDOW_MS = 60'000;

private:
    struct Repeat {
        QDateTime first;
        int count = 1; // times it came in the window, the first included
        QtMsgType type = QtWarningMsg;
        QString message;
    };
    void rotate();
    void append(const QString& line);
    // Writes the summaries of the windows that ended by `now` (all with `every`) and forgets them.
    void write_summaries(const QDateTime& now, bool every);

    QString _path;
    std::int64_t _file_bytes;
    int _files_kept;
    std::int64_t _rotate_at; // the size past which the file moves on
    Now _now;
    mutable std::mutex _mutex;
    std::unique_ptr<QFile> _file;
    std::map<QString, Repeat> _repeats; // by level, source and text
};

} // namespace hygrowart
