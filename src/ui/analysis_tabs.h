#pragma once

// The main window's notebook: "Geräte" with the live table first, then the eight analysis tabs.
// An analysis tab is built only when it is shown and its section is stale (the application
// marks every section stale when readings arrive); a stale tab that is on screen keeps its
// content until it is selected again. Each tab's content comes from a factory that its view
// registers; a tab without one shows a short placeholder.
//
// Factories (set_tab_factory) by section:
//   "history"       called once per live identity with `identity` set; the content of that
//                   identity's sub-tab.
//   "charts"        called for a sub-tab when it is first selected: once per live identity with
//                   `identity` set, and for the last sub-tab "Alle Geräte" without it.
//   "smartphone", "email", "database", "all_metrics", "correlations", "ventilation"
//                   called once with every registry identity; the tab's whole content.
// The returned widget is put into the tab, which owns it from then on.

#include "identities/device_registry.h"

#include <QPointer>
#include <QTabWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

class HygrowartApp;

struct TabRequest {
    std::string section;
    std::vector<DeviceIdentity> identities; // live ones for "history" and "charts", else all
    std::optional<DeviceIdentity> identity; // the sub-tab's identity; none for "Alle Geräte"
    QWidget* parent = nullptr;
};

using TabFactory = std::function<QWidget*(const TabRequest& request)>;

class AnalysisTabs : public QTabWidget {
    Q_OBJECT

public:
    AnalysisTabs(HygrowartApp& app, QWidget* devices_page, std::function<std::vector<DeviceIdentity>()> live_identities,
        QWidget* parent = nullptr);

    void set_tab_factory(const std::string& section, TabFactory factory);
    // Rebuilds the section's tab when it is stale or `force` is set.
    void refresh_section(const std::string& section, bool force = false);
    // Shows the section's tab ("" for "Geräte"), which rebuilds it when stale.
    void select_section(const std::string& section);
    // Selects the identity's sub-tab in "Live-Tabelle"; false when it has none.
    bool select_history_identity(const std::string& identity_id);
    // How often the section's content was built in this run.
    int build_count(const std::string& section) const;
    // The section of a tab ("" for "Geräte" and unknown tabs).
    std::string section_at(int index) const;

    static inline const QString PLACEHOLDER = QStringLiteral("Diese Ansicht ist noch nicht verfügbar.");

private:
    int index_of(const std::string& section) const;
    void build_sub_tabs(QWidget* page, const std::string& section, const std::vector<DeviceIdentity>& identities);
    void draw_chart(int sub_tab);
    QWidget* content_for(const TabRequest& request);
    // Where the user was in "Live-Tabelle" and "Live-Grafiken", so that a rebuild with new rows
    // shows the same sub-tab, rows and selection again.
    struct Place {
        std::string identity_id; // of the selected sub-tab; empty for "Alle Geräte" or none
        bool any = false; // a sub-tab was selected
        int top_from_bottom = -1; // the table's first visible row, counted from its oldest row
        int selected_from_bottom = -1;
        int horizontal = 0;
    };
    Place current_place(const std::string& section) const;
    void restore_place(const std::string& section, const Place& place);

    HygrowartApp& _app;
    std::function<std::vector<DeviceIdentity>()> _live_identities;
    std::map<std::string, TabFactory> _factories;
    std::map<std::string, int> _builds;
    QPointer<QTabWidget> _history_tabs;
    std::map<std::string, int> _history_index; // identity id → sub-tab
    QPointer<QTabWidget> _chart_tabs;
    std::vector<std::optional<DeviceIdentity>> _chart_identities; // by sub-tab
    std::vector<DeviceIdentity> _chart_all;
    std::vector<bool> _charts_drawn;
};

// Destroys every child widget of the container.
void clear_widget(QWidget* container);

} // namespace hygrowart
