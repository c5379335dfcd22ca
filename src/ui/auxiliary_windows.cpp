/*
 * Shows the help and info boxes, opens the log file and exports the journal as CSV. The two text
 * functions only compose strings, and the show functions put them into modal boxes, so the texts
 * can be used without a window. Opening the log reports its own failures in an error box, whereas
 * the export lets exceptions from the writer pass through to its caller.
 */
#include "ui/auxiliary_windows.h"

#include "identities/device_registry.h"
#include "identities/history_store.h"
#include "identities/journal_csv_export.h"
#include "shell/app_info.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

namespace hygrowart {

// The adjacent literals form one string, so a bullet that continues on the next source line needs
// a space at the break and has \n only at its end. Tab names, the port and the three hours of the
// ventilation notice (VENTILATION_NOTICE_LIFETIME) are written out here and have to be changed
// along with the code.
QString help_text()
{
    return QStringLiteral(
        "Tray-Symbol:\n"
        "• Beim Überfahren mit der Maus werden alle erreichbaren Geräte mit Name, Temperatur und Feuchte angezeigt.\n"
        "• Ein Linksklick öffnet die Haupttabelle.\n"
        "• Das Rechtsklick-Menü bietet Aktualisieren, Einstellungen, Autostart, Hilfe und Beenden.\n"
        "\n"
        "Tabelle:\n"
        "• Ein Klick auf eine Spaltenüberschrift sortiert die Tabelle.\n"
        "• Ein Rechtsklick auf die Temperaturüberschrift wählt Celsius, Fahrenheit oder Kelvin.\n"
        "• Ein Doppelklick öffnet den Unter-Tab des Geräts in der Historie.\n"
        "• F2 oder „Gerät benennen“ benennt ein Gerät zeitgebunden um oder beginnt eine neue Verwendung.\n"
        "• Der Geräte-Manager listet alle Bluetooth-Adressen mit ihren Namenszeiträumen. Aneinandergrenzende "
        "Zeiträume mit gleichem Namen werden automatisch verbunden; mit Strg markierte Zeiträume verbindet "
        "„Zeitlich zusammenführen…“. „Komplett“ zeigt eine Zeile je Gerätename, „Zeiträume“ wieder jeden Zeitraum.\n"
        "• Jede Schaltfläche, jedes Eingabefeld und jede Option erklärt sich, wenn die Maus darauf ruht.\n"
        "\n"
        "Tabs:\n"
        "• Live-Tabelle und Live-Grafiken zeigen nur Live-Daten; der Unter-Tab „Alle Geräte“ zeigt alle zusammen.\n"
        "• Smartphone zeigt Messwerte aus iPhone- und iPad-Sicherungen.\n"
        "• E-Mail zeigt importierte CSV-Exporte.\n"
        "• Datenbank zeigt die zusammengeführten Minutenwerte aller Quellen als seitenweise Tabelle mit "
        "Diagrammoptionen, Zeitraum-, Profil- und Jahresvergleichen.\n"
        "• Lüftungshinweise erkennt Fensteröffnungen über alle Innenraum-Geräte; eine Live-Erkennung zeigt einen "
        "Tray-Hinweis und ein Hinweisfenster, das spätestens nach drei Stunden verschwindet.\n"
        "• Alle Messwerte zeigt jede Messgröße aller Geräte.\n"
        "• Korrelationen zeigt, wie die Messgrößen zusammenhängen.\n"
        "\n"
        "ESPHome-Proxy:\n"
        "• Ein ESPHome-Bluetooth-Proxy lässt sich in den Einstellungen direkt über die native API verbinden. "
        "Ein Hausautomationsserver ist nicht nötig, und die Sensoren bleiben unverändert.\n"
        "\n"
        "Mehrere Windows-PCs:\n"
        "• Eine Installation empfängt als Zentrale auf Port 8765.\n"
        "• „Zentralrechner suchen“ und „Andere Rechner suchen“ finden andere Installationen im lokalen Netzwerk.\n"
        "• Das gemeinsame Kennwort wird auf beiden Rechnern eingetragen und von der UDP-Suche nie gesendet.\n"
        "• Alternativ dient ein Netzordner: Jeder Rechner schreibt in einen eigenen Unterordner, Pakete entstehen "
        "als .tmp und werden erst vollständig in .json umbenannt, .ack-Dateien bestätigen sie, und als gelesen "
        "gilt ein Paket erst nach vollständigem Import.\n"
        "• Über das Internet nur per HTTPS oder VPN.\n"
        "\n"
        "Die lokale Historie beginnt mit dem ersten Start. Alte Geräte bleiben kursiv sichtbar.");
}

// The placeholders are filled by a single arg call with five values. It replaces them in one pass,
// so a percent sign followed by a digit inside a value, such as the installation identifier, is
// not taken for another placeholder.
QString info_text(const QString& installation_id)
{
    return QStringLiteral("%1\nVersion %2\n\nLokaler Bluetooth-Logger für Govee H5075.\n"
                          "Dekodiert Herstellerdaten 0xEC88 ohne Cloud.\n\nKontakt: %3\nWebseite: %4\n"
                          "Installationskennung: %5")
        .arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION), QString::fromUtf8(MAKER_CONTACT),
            QString::fromUtf8(MAKER_WEBSITE), installation_id);
}

// Blocks in a nested event loop until the box is closed; the same holds for show_info.
void show_help(QWidget* parent)
{
    QMessageBox::information(parent, QStringLiteral("Hilfe"), help_text());
}

void show_info(QWidget* parent, const QString& installation_id)
{
    QMessageBox::information(parent, QStringLiteral("Info"), info_text(installation_id));
}

// A missing file is tested first so that it gets a message of its own, separate from a failure to
// start a program for it. An empty error string stands for success. The path keeps forward slashes
// for Qt and is converted to native separators only for display.
bool open_log_file(QWidget* parent, const QString& data_folder)
{
    const QString path = QDir(data_folder).filePath(QStringLiteral("hygrowart.log"));
    QString error;
    if (!QFileInfo::exists(path)) {
        error = QStringLiteral("Die Datei %1 existiert nicht.").arg(QDir::toNativeSeparators(path));
    } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        error = QStringLiteral("Das System konnte %1 nicht öffnen.").arg(QDir::toNativeSeparators(path));
    }
    if (!error.isEmpty()) {
        QMessageBox::critical(parent, QString::fromUtf8(APP_NAME), error);
        return false;
    }
    return true;
}

bool export_journal_csv(QWidget* parent, const HistoryStore& history, const DeviceRegistry& registry)
{
    QFileDialog dialog(parent, QStringLiteral("Verlauf exportieren"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Appended when the user types a name without an extension: "verlauf" becomes "verlauf.csv".
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
    // The second condition guards constFirst below, which must not be called on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return false;
    }
    // The list returned by selectedFiles is a temporary that lives until the end of this
    // statement, so the reference from constFirst stays valid during the call. An exception leaves
    // the function here and the dialog is destroyed on the way.
    write_journal_csv(dialog.selectedFiles().constFirst(), history, registry);
    return true;
}

} // namespace hygrowart
