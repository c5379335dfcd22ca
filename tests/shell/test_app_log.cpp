// The log's record format.

#include "shell/app_log.h"

#include <QDateTime>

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
