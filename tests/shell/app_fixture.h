#pragma once

// The application object under test: a view that records what the core asks of its windows, and
// a fixture that gives each test its own data folder and a scripted radio.

#include "mock/scripted_ble_scanner.h"
#include "shell/hygrowart_app.h"
#include "support/scoped_environment.h"
#include "support/scoped_time_zone.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hygrowart::testing {

class RecordingView : public AppView {
public:
    void set_status_line(StatusLine line, const QString& text) override { status[line] = text; }
    void refresh_live_table() override { ++refreshes; }
    void show_window() override { ++shows; }
    void show_settings() override { ++settings_windows; }
    void show_update_center() override { ++update_centers; }
    void read_device_memory(const std::string& address, int minutes) override
    {
        memory_reads.emplace_back(address, minutes);
    }
    bool show_tray_notice(const QString& title, const QString& text) override
    {
        notices.push_back(title + u'|' + text);
        return true;
    }
    void show_ventilation_notice(const LiveVentilationEvent& event) override { airings.push_back(event); }
    void show_unexpected_error(const QString& text) override { errors.push_back(text); }
    QString window_geometry() const override { return QStringLiteral("900x500+10+20"); }
    void close_for_quit() override { ++closes; }

    std::map<StatusLine, QString> status;
    std::vector<QString> notices;
    std::vector<LiveVentilationEvent> airings;
    std::vector<QString> errors;
    std::vector<std::pair<std::string, int>> memory_reads;
    int refreshes = 0;
    int shows = 0;
    int closes = 0;
    int settings_windows = 0;
    int update_centers = 0;
};

// The program's application object on a data folder of its own, with a scripted radio.
class IntakeTest : public ::testing::Test {
protected:
    IntakeTest() { _environment.use_program_folders(_folder.path()); }

    // The program as it is once the journal read at its start has reached the views, unless
    // `with_journal_read` is false.
    std::unique_ptr<HygrowartApp> make_app(bool with_journal_read = true)
    {
        AppEnvironment environment;
        environment.data_folder = data_folder();
        environment.control_folder = _folder.filePath(QStringLiteral("lokal/BrackwaldSoftware/Hygrowart"));
        environment.scanner = scanner;
        environment.gatt_central = gatt_central;
        auto app = std::make_unique<HygrowartApp>(std::move(environment));
        if (with_journal_read) {
            EXPECT_TRUE(app->wait_for_journal(std::chrono::seconds(30)));
        }
        return app;
    }

    QString data_folder() const { return _folder.filePath(QStringLiteral("daten")); }

    QStringList journal_lines() const
    {
        QFile file(QDir(data_folder()).filePath(QStringLiteral("readings.jsonl")));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    std::shared_ptr<ScriptedBleScanner> scanner = std::make_shared<ScriptedBleScanner>();
    // The radio of the GATT jobs; none unless a test sets it.
    std::function<std::unique_ptr<GattCentral>()> gatt_central;

private:
    const ScopedTimeZone _berlin {"Europe/Berlin"};
    QTemporaryDir _folder;
    ScopedEnvironment _environment;
};

} // namespace hygrowart::testing
