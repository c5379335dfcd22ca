/*
 * Loads the qtbase translation from the first folder that has it and marks the application with a
 * property, so a repeated call returns at once.
 */
#include "ui/qt_texts.h"

#include "shell/app_settings.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace hygrowart {

bool install_german_qt_texts(QApplication& application)
{
    if (application.property("hygrowart_qt_texts").toBool()) {
        return true;
    }
    auto* translator = new QTranslator(&application);
    for (const QString& folder :
        {resource_path(QStringLiteral("translations")), QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        if (translator->load(
                QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            application.installTranslator(translator);
            application.setProperty("hygrowart_qt_texts", true);
            return true;
        }
    }
    // No mark is set on failure, so a later call searches both folders again.
    delete translator;
    return false;
}

} // namespace hygrowart
