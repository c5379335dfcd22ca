#include "analysis/measurement_series.h"

#include "platform/local_time.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

namespace hygrowart {

std::string timezone_abbreviation(Timestamp moment)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(moment).time_since_epoch().count();
    const std::string reported = local_zone_name(seconds);
    const QString folded = QString::fromStdString(reported).toCaseFolded();
    if (folded.contains(QStringLiteral("mitteleuropäische sommerzeit"))
        || folded.contains(QStringLiteral("central european summer")) || folded == QStringLiteral("cest")) {
        return "MESZ";
    }
    if (folded.contains(QStringLiteral("mitteleuropäische zeit"))
        || folded.contains(QStringLiteral("central european standard")) || folded == QStringLiteral("cet")) {
        return "MEZ";
    }
    if (folded == QStringLiteral("coordinated universal time") || folded == QStringLiteral("gmt")
        || folded == QStringLiteral("utc")) {
        return "UTC";
    }
    if (!reported.empty() && !folded.contains(u' ') && QString::fromStdString(reported).size() <= 8) {
        return reported;
    }
    const int offset = local_time_fields(seconds).utc_offset_seconds;
    if (offset == 0) {
        return "UTC";
    }
    const int minutes = std::abs(offset) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset >= 0 ? '+' : '-', minutes / 60, minutes % 60);
    return text;
}

} // namespace hygrowart
