/*
 * Turns an escaped exception or a ready-made text into a log line and a call of one shared
 * handler. GuardedApplication::notify() catches what leaves an event handler and passes it to
 * report_current_exception(), which words it. Both report functions log first and call
 * show_in_box() afterwards, so the details are kept even when the box fails.
 */
#include "ui/ui_errors.h"

#include <QLoggingCategory>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include <cstdlib>
#include <memory>
#include <typeinfo>

Q_LOGGING_CATEGORY(lcUiErrors, "Hygrowart")

namespace hygrowart {

namespace {

// Built on first use, so it exists even when another static object's constructor asks for it.
UnexpectedErrorHandler& error_handler()
{
    static UnexpectedErrorHandler handler;
    return handler;
}

QString type_name(const std::type_info& type)
{
#if __has_include(<cxxabi.h>)
    // The demangled name is allocated with malloc, hence std::free; on failure the raw name is
    // used.
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && readable) {
        return QString::fromUtf8(readable.get());
    }
#endif
    return QString::fromUtf8(type.name());
}

void show_in_box(const QString& text)
{
    if (const UnexpectedErrorHandler& handler = error_handler()) {
        // The box is the last resort; a failure there must not end the program either.
        try {
            handler(text);
        } catch (...) {
            qCCritical(lcUiErrors).noquote() << "Die Fehlermeldung konnte nicht angezeigt werden.";
        }
    }
}

} // namespace

void set_unexpected_error_handler(UnexpectedErrorHandler handler)
{
    error_handler() = std::move(handler);
}

void report_unexpected_error(const QString& text)
{
    qCCritical(lcUiErrors).noquote() << "Unerwarteter Fehler:" << text;
    show_in_box(text);
}

void report_current_exception()
{
    QString text;
    try {
        // Rethrows to recover the type; outside a catch block this would terminate the program.
        throw;
    } catch (const std::exception& error) {
        text = QString::fromUtf8(error.what());
        qCCritical(lcUiErrors).noquote() << QStringLiteral("Unerwarteter Fehler (%1):").arg(type_name(typeid(error)))
                                         << text;
    } catch (...) {
        text = QStringLiteral("Unbekannter Fehler");
        qCCritical(lcUiErrors).noquote() << "Unerwarteter Fehler:" << text;
    }
    show_in_box(text);
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_current_exception();
        // False tells Qt that the event was not handled.
        return false;
    }
}

} // namespace hygrowart
