#pragma once

// Errors that escape what a menu entry, button, dialog or tray entry runs (a file another
// program holds open, a settings file that cannot be written): each is logged with its details
// and shown in the box "Unerwarteter Fehler:", and the program goes on.

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace hygrowart {

using UnexpectedErrorHandler = std::function<void(const QString& text)>;

// Who shows the box; without one an error is only logged. Main thread.
void set_unexpected_error_handler(UnexpectedErrorHandler handler);
// Logs the text as "Unerwarteter Fehler: …" and hands it to the handler.
void report_unexpected_error(const QString& text);
// The same for the exception being handled in a catch block; the log also names its type.
void report_current_exception();

// `action` wrapped so that an exception it throws is reported and goes no further: for
// everything Qt calls back, since an exception must never unwind through the toolkit.
template <typename Action> auto guarded(Action action)
{
    return [action = std::move(action)](auto&&... arguments) mutable {
        try {
            // A signal may carry more than the action takes (a button's "checked").
            if constexpr (std::is_invocable_v<Action&, decltype(arguments)...>) {
                action(std::forward<decltype(arguments)>(arguments)...);
            } else {
                action();
            }
        } catch (...) {
            report_current_exception();
        }
    };
}

// The program's application object: an exception that still escapes an event handler is
// reported instead of ending the process.
class GuardedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace hygrowart
