#pragma once

// The tab "Lüftungshinweise": the stored airing events of the current detector version, newest
// first, and the button that analyses the whole store again. The table is read in the
// background each time the tab is built; the analysis runs as a database job with the progress
// window of the imports.

#include "analysis/ventilation_detection.h"
#include "common/worker_thread.h"
#include "ui/user_prompts.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QStandardItemModel;
class QTableView;

namespace hygrowart {

class AnalysisTabs;
class HygrowartApp;
class TableRegistry;

struct VentilationViewServices {
    std::function<std::shared_ptr<MeasurementDatabase>()> database;
    std::function<void(std::string name, WorkerThread::Body body)> run_in_background;
    std::function<void(std::function<void()>)> post_to_main;
    TableRegistry* tables = nullptr; // may be null
    // Where the analysis writes its CSV copy.
    std::filesystem::path csv_path;
    // After a successful analysis: the analysis tabs are rebuilt when next shown.
    std::function<void()> analysed;
    UserPrompts prompts;

    static VentilationViewServices of(HygrowartApp& app, TableRegistry* tables);
};

class VentilationView : public QWidget {
    Q_OBJECT

public:
    // Starts reading the stored events at once.
    explicit VentilationView(VentilationViewServices services, QWidget* parent = nullptr);

    QTableView* table() const { return _table; }
    QPushButton* recompute_button() const { return _recompute; }
    // Empty while the events are shown; otherwise what the view says instead.
    QString message_text() const;
    // Reads the stored events again.
    void load_events();
    // The handler of "Neu analysieren".
    void run_ventilation_analysis();

signals:
    // Each time a reading of the events has been shown (or failed).
    void events_loaded();

private:
    void apply_events(const std::vector<VentilationEventRow>& events, const std::optional<std::string>& error);

    VentilationViewServices _services;
    QLabel* _message = nullptr;
    QPushButton* _reload = nullptr;
    QPushButton* _recompute = nullptr;
    QTableView* _table = nullptr;
    QStandardItemModel* _model = nullptr;
    int _load_generation = 0;
};

// Registers the tab's content with the notebook.
void install_ventilation_view(AnalysisTabs& notebook, const VentilationViewServices& services);

} // namespace hygrowart
