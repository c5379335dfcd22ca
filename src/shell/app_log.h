#pragma once

// The program's log "hygrowart.log": UTF-8, appended, never rotated, INFO and above, one record
// per line as "2026-08-18 14:03:12,123 INFO message". Every channel of the program ("Hygrowart",
// "Hygrowart.ESPHomeProxy", …) writes here through Qt's logging.

#include <QDateTime>
#include <QString>

namespace hygrowart {

// Sends every log record of the process to the file from now on. A file that cannot be opened
// leaves the standard error output as the log.
void install_log_file(const QString& path);

// One record as it appears in the file, without the line feed.
QString log_line(const QDateTime& when, QtMsgType type, const QString& message);

} // namespace hygrowart
