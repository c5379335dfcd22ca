// The log's record format.

#include "shell/app_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;

TEST(LogLine, OneRecordPerLine)
{
    // The last argument is 45 milliseconds, which the log pads to three digits as 045.
    const QDateTime when(QDate(2026, 8, 18), QTime(14, 3, 12, 45));
    // A line feed, a CR LF pair and a lone CR each become one separator, so a message cannot
    // spread over several lines.
    EXPECT_EQ(log_line(when, QtInfoMsg, QStringLiteral("Keller (GVH5075_0001)\n21.3 °C · 44 %\r\nBatterie 87 %\rEnde")),
        QStringLiteral("2026-08-18 14:03:12,045 INFO Keller (GVH5075_0001) · 21.3 °C · 44 % · Batterie 87 % · Ende"));
    EXPECT_EQ(log_line(when, QtCriticalMsg, QStringLiteral("kaputt")),
        QStringLiteral("2026-08-18 14:03:12,045 ERROR kaputt"));
}

TEST(LogLine, ControlCharactersFromOutsideAreNeverWrittenRaw)
{
    const QDateTime when(QDate(2026, 8, 18), QTime(14, 3, 12, 45));
    EXPECT_EQ(log_line(when, QtWarningMsg, QStringLiteral("Name \u001b[2J\u0007\u0000\u007f\tEnde")),
        QStringLiteral("2026-08-18 14:03:12,045 WARNING Name \ufffd[2J\ufffd\ufffd\ufffd\tEnde"));
}

// Past its size the log moves to ".1", the older files one number up, the oldest dropped: the
// newest records are always in the file itself and the folder never holds more than the limit.
TEST(LogWriter, MovesOnPastItsSizeAndKeepsTheNewestFiles)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("hygrowart.log"));
    {
        QFile older(path);
        ASSERT_TRUE(older.open(QIODevice::WriteOnly));
        older.write("eine Zeile von früher\n");
    }
    const QDateTime when(QDate(2026, 8, 18), QTime(14, 3, 12));
    LogWriter log(path, 2048, 3, [&] { return when; });
    ASSERT_TRUE(log.is_open());
    const QString filler(60, u'x');
    for (int index = 0; index < 400; ++index) {
        log.write(QtInfoMsg, QStringLiteral("Zeile %1 ").arg(index, 3, 10, QChar(u'0')) + filler);
    }
    log.write(QtDebugMsg, QStringLiteral("nie geschrieben"));

    const auto text = [&](const QString& name) {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const QStringList files = QDir(folder.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files,
        (QStringList {QStringLiteral("hygrowart.log"), QStringLiteral("hygrowart.log.1"),
            QStringLiteral("hygrowart.log.2"), QStringLiteral("hygrowart.log.3")}));
    for (const QString& name : files) {
        EXPECT_LE(QFileInfo(folder.filePath(name)).size(), 2048) << name.toStdString();
        EXPECT_FALSE(text(name).contains(QStringLiteral("nie geschrieben")));
    }
    EXPECT_TRUE(text(QStringLiteral("hygrowart.log")).contains(QStringLiteral("Zeile 399 ")));
    EXPECT_TRUE(text(QStringLiteral("hygrowart.log")).endsWith(u'\n'));
    // The files follow each other: the last line of ".1" comes right before the first of the file.
    const QStringList current = text(QStringLiteral("hygrowart.log")).split(u'\n', Qt::SkipEmptyParts);
    const QStringList previous = text(QStringLiteral("hygrowart.log.1")).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(current.isEmpty());
    ASSERT_FALSE(previous.isEmpty());
    const auto number_of = [](const QString& line) {
        return QRegularExpression(QStringLiteral("Zeile (\\d+) ")).match(line).captured(1).toInt();
    };
    EXPECT_GT(number_of(current.front()), 0);
    EXPECT_EQ(number_of(previous.back()), number_of(current.front()) - 1);
    // What was there before the program started left with the oldest files.
    EXPECT_FALSE(text(QStringLiteral("hygrowart.log.3")).contains(QStringLiteral("von früher")));
}

// A warning a source repeats word for word is written once per minute with how often it came;
// other texts, other sources and other levels are each their own, and information is never held.
TEST(LogWriter, RepeatedWarningsOfOneSourceAreWrittenOnceAMinuteWithTheirCount)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("hygrowart.log"));
    QDateTime when(QDate(2026, 8, 18), QTime(14, 0, 0));
    const QString failure = QStringLiteral("MQTT-Broker nicht erreichbar: Verbindung abgelehnt");
    const auto lines = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    {
        LogWriter log(path, LOG_FILE_BYTES, LOG_FILES_KEPT, [&] { return when; });
        for (int second = 0; second < 50; second += 5) { // ten times in 50 s
            when = QDateTime(QDate(2026, 8, 18), QTime(14, 0, second));
            log.write(QtWarningMsg, failure, QStringLiteral("Hygrowart.Mqtt"));
            log.write(QtWarningMsg, failure, QStringLiteral("Hygrowart.Netzordner")); // another source
            log.write(QtInfoMsg, QStringLiteral("Scan"), QStringLiteral("Hygrowart"));
        }
        log.write(QtCriticalMsg, failure, QStringLiteral("Hygrowart.Mqtt")); // another level
        EXPECT_EQ(lines().filter(failure).size(), 3);
        EXPECT_EQ(lines().filter(QStringLiteral(" INFO Scan")).size(), 10);

        // A minute after the first, the next record of any kind closes the window.
        when = QDateTime(QDate(2026, 8, 18), QTime(14, 1, 0));
        log.write(QtInfoMsg, QStringLiteral("weiter"));
        const QStringList written = lines();
        EXPECT_EQ(written.filter(failure + QStringLiteral(" (10-mal in 60 s)")).size(), 2);
        EXPECT_EQ(written.filter(QStringLiteral("-mal in 60 s)")).size(), 2); // the error came once
        EXPECT_TRUE(written.last().endsWith(QStringLiteral(" INFO weiter")));

        // The next one opens a new window; it is written, and its repeat held until the writer ends.
        log.write(QtWarningMsg, failure, QStringLiteral("Hygrowart.Mqtt"));
        log.write(QtWarningMsg, failure, QStringLiteral("Hygrowart.Mqtt"));
        EXPECT_EQ(lines().filter(failure).size(), 6);
    }
    EXPECT_EQ(lines().filter(failure + QStringLiteral(" (2-mal in 60 s)")).size(), 1);
}
