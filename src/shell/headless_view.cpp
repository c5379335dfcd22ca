/*
 * Stands in for the windows when the program runs without them: what the app would show becomes a
 * log line of the category Hygrowart. Status texts are compared, clock times removed, with the
 * last one logged for the same line, so a repeated state is written once. A memory download goes
 * back through the app, with callbacks that log progress and failure.
 */
#include "shell/headless_view.h"

#include "shell/hygrowart_app.h"
#include "shell/ventilation_texts.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcHeadless, "Hygrowart")

namespace hygrowart {

namespace {

// The text without its clock times, so a line that only tells a newer time is not logged again.
QString without_times(const QString& text)
{
    // "Scan 12:03:44 MESZ: 3" and "Scan 12:05:10 MESZ: 3" both become "Scan : 3" and count as the
    // same text.
    static const QRegularExpression times(QStringLiteral("\\d\\d:\\d\\d:\\d\\d( MEZ| MESZ)?"));
    return QString(text).remove(times);
}

} // namespace

void HeadlessView::set_status_line(StatusLine line, const QString& text)
{
    // A line seen for the first time gets an empty entry here, so a first text that is empty or
    // only a clock time is not logged.
    QString& logged = _status[line];
    const QString changed = without_times(text);
    if (changed == logged) {
        return;
    }
    logged = changed;
    qCInfo(lcHeadless).noquote() << text; // each line names its road
}

bool HeadlessView::show_tray_notice(const QString& title, const QString& text)
{
    qCInfo(lcHeadless).noquote() << title << QStringLiteral("–") << text;
    // True tells the app that the notice was delivered; on false it would log the text a second
    // time as unsupported.
    return true;
}

void HeadlessView::show_ventilation_notice(const LiveVentilationEvent& event)
{
    qCInfo(lcHeadless).noquote() << QString::fromUtf8(
        VENTILATION_NOTICE_TITLE.data(), static_cast<qsizetype>(VENTILATION_NOTICE_TITLE.size()))
                                 << QStringLiteral("–") << QString::fromStdString(ventilation_notice_detail(event));
}

void HeadlessView::read_device_memory(const std::string& address, int minutes)
{
    // The callbacks hold their own copy of the address, as they may run after this call has
    // returned.
    HistoryDownloadReport report;
    report.progress = [address](const std::string& text) {
        qCInfo(lcHeadless).noquote() << QStringLiteral("Gerätespeicher %1: %2")
                                            .arg(QString::fromStdString(address), QString::fromStdString(text));
    };
    report.failed = [address](const std::string& error) {
        qCWarning(lcHeadless).noquote() << QStringLiteral("Gerätespeicher %1 konnte nicht gelesen werden: %2")
                                               .arg(QString::fromStdString(address), QString::fromStdString(error));
    };
    _app.download_device_history(address, minutes, std::move(report));
}

void HeadlessView::show_unexpected_error(const QString& text)
{
    qCCritical(lcHeadless).noquote() << "Unerwarteter Fehler:" << text;
}

void HeadlessView::close_for_quit()
{
    QCoreApplication::quit();
}

} // namespace hygrowart
