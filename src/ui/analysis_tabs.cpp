/*
 * Builds the notebook's analysis tabs on demand and returns the user to the same place after a
 * rebuild. A tab switch leads from currentChanged through section_at to refresh_section, which
 * empties the page, asks the section's factory for content and marks the section fresh. The live
 * table and live charts nest a second tab widget: its tables are built at once, its charts when
 * first selected. The lookups between sub-tabs and identities are refilled with each such rebuild.
 * A factory has to be registered before its section is first refreshed, or the placeholder
 * appears.
 */
#include "ui/analysis_tabs.h"

#include "shell/hygrowart_app.h"
#include "shell/live_table_rows.h"

#include <QLabel>
#include <QLayout>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace hygrowart {

namespace {

// clang-format off
const std::array<std::pair<const char*, const char*>, 9> TABS = {{
    {"", "Geräte"},
    {"history", "Live-Tabelle"},
    {"charts", "Live-Grafiken"},
    {"smartphone", "Smartphone"},
    {"email", "E-Mail"},
    {"database", "Datenbank"},
    {"all_metrics", "Alle Messwerte"},
    {"correlations", "Korrelationen"},
    {"ventilation", "Lüftungshinweise"},
}};
// clang-format on

QWidget* placeholder(QWidget* parent)
{
    auto* label = new QLabel(AnalysisTabs::PLACEHOLDER, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(QStringLiteral("placeholder"));
    return label;
}

QWidget* padded_page(QWidget* parent, int margin)
{
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(margin, margin, margin, margin);
    return page;
}

} // namespace

// findChildren returns a list of its own, so deleting a child does not disturb the loop. The
// container's layout is not a widget and survives, ready for the next addWidget.
void clear_widget(QWidget* container)
{
    for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        delete child;
    }
}

AnalysisTabs::AnalysisTabs(HygrowartApp& app, QWidget* devices_page,
    std::function<std::vector<DeviceIdentity>()> live_identities, QWidget* parent)
    : QTabWidget(parent), _app(app), _live_identities(std::move(live_identities))
{
    setObjectName(QStringLiteral("notebook"));
    auto* devices = new QWidget(this);
    auto* devices_layout = new QVBoxLayout(devices);
    devices_layout->setContentsMargins(0, 8, 0, 0);
    devices_layout->addWidget(devices_page);
    addTab(devices, QString::fromUtf8(TABS[0].second));
    for (std::size_t index = 1; index < TABS.size(); ++index) {
        addTab(padded_page(this, 6), QString::fromUtf8(TABS[index].second));
    }
    // Connected after the tabs exist, because adding the first one already emits currentChanged,
    // when no factory can be registered yet.
    connect(this, &QTabWidget::currentChanged, this, [this](int index) { refresh_section(section_at(index)); });
}

void AnalysisTabs::set_tab_factory(const std::string& section, TabFactory factory)
{
    _factories[section] = std::move(factory);
}

// The tab's visible title is the link between index and section, so a tab whose text is changed
// elsewhere no longer resolves.
std::string AnalysisTabs::section_at(int index) const
{
    if (index < 0 || index >= count()) {
        return {};
    }
    const QString title = tabText(index);
    for (const auto& [section, tab_title] : TABS) {
        if (title == QString::fromUtf8(tab_title)) {
            return section;
        }
    }
    return {};
}

// section_at returns "" for unknown tabs too, so an empty section matches only index 0. "charts"
// gives 2, an unlisted name -1.
int AnalysisTabs::index_of(const std::string& section) const
{
    for (int index = 0; index < count(); ++index) {
        if (section_at(index) == section && (!section.empty() || index == 0)) {
            return index;
        }
    }
    return -1;
}

int AnalysisTabs::build_count(const std::string& section) const
{
    const auto found = _builds.find(section);
    return found == _builds.end() ? 0 : found->second;
}

// An unset factory and one that returns null both lead to the placeholder, so callers can add the
// result without a null check.
QWidget* AnalysisTabs::content_for(const TabRequest& request)
{
    const auto factory = _factories.find(request.section);
    if (factory != _factories.end() && factory->second) {
        if (QWidget* content = factory->second(request)) {
            return content;
        }
    }
    return placeholder(request.parent);
}

void AnalysisTabs::refresh_section(const std::string& section, bool force)
{
    const int index = index_of(section);
    if (section.empty() || index < 0 || (!force && !_app.is_stale(section))) {
        return;
    }
    QWidget* page = widget(index);
    // The place has to be read before clear_widget, which destroys the nested tabs and tables it
    // is read from.
    const Place place = current_place(section);
    clear_widget(page);
    if (section == "history" || section == "charts") {
        build_sub_tabs(page, section, _live_identities ? _live_identities() : std::vector<DeviceIdentity> {});
        restore_place(section, place);
    } else {
        TabRequest request {section, _app.registry().identities(true), std::nullopt, page};
        page->layout()->addWidget(content_for(request));
    }
    // Reached only after the content was built, so an exception from a factory leaves the section
    // unmarked and uncounted.
    _app.mark_fresh(section);
    ++_builds[section];
}

void AnalysisTabs::build_sub_tabs(
    QWidget* page, const std::string& section, const std::vector<DeviceIdentity>& identities)
{
    auto* inner = new QTabWidget(page);
    page->layout()->addWidget(inner);
    const DeviceRegistry& registry = _app.registry();
    if (section == "history") {
        _history_tabs = inner;
        _history_index.clear();
        for (const DeviceIdentity& identity : identities) {
            auto* sub_tab = padded_page(inner, 0);
            sub_tab->layout()->addWidget(content_for({section, identities, identity, sub_tab}));
            _history_index[identity.id()]
                = inner->addTab(sub_tab, QString::fromStdString(identity_label(registry, identity)));
        }
        return;
    }
    // A sub-tab's index is also its index in _chart_identities and _charts_drawn. With two live
    // identities, 0 and 1 are theirs and 2 is "Alle Geräte", stored as nullopt.
    _chart_tabs = inner;
    _chart_all = identities;
    _chart_identities.clear();
    for (const DeviceIdentity& identity : identities) {
        inner->addTab(padded_page(inner, 0), QString::fromStdString(identity_label(registry, identity)));
        _chart_identities.emplace_back(identity);
    }
    inner->addTab(padded_page(inner, 0), QStringLiteral("Alle Geräte"));
    _chart_identities.emplace_back(std::nullopt);
    _charts_drawn.assign(_chart_identities.size(), false);
    connect(inner, &QTabWidget::currentChanged, this, [this](int sub_tab) { draw_chart(sub_tab); });
    // The selected chart is drawn once the window has settled, so it gets its final size.
    QTimer::singleShot(0, inner, [this, inner] { draw_chart(inner->currentIndex()); });
}

AnalysisTabs::Place AnalysisTabs::current_place(const std::string& section) const
{
    Place place;
    if (section == "history" && _history_tabs && _history_tabs->currentIndex() >= 0) {
        const int current = _history_tabs->currentIndex();
        for (const auto& [identity_id, sub_tab] : _history_index) {
            if (sub_tab == current) {
                place.identity_id = identity_id;
                place.any = true;
            }
        }
        // Newest rows come first, so a row keeps its distance from the bottom when rows arrive.
        if (const auto* table = _history_tabs->currentWidget()->findChild<QTableView*>()) {
            const int rows = table->model()->rowCount();
            // The scroll bar value is taken as a row number, which holds while the table scrolls
            // by whole rows. With 100 rows and row 10 on top this stores 89; after five new rows,
            // 105 - 1 - 89 = 15 is the same reading. An empty table gives -1, which restore_place
            // ignores.
            place.top_from_bottom = rows - 1 - table->verticalScrollBar()->value();
            const QModelIndexList selected = table->selectionModel()->selectedRows();
            place.selected_from_bottom = selected.isEmpty() ? -1 : rows - 1 - selected.first().row();
            place.horizontal = table->horizontalScrollBar()->value();
        }
    } else if (section == "charts" && _chart_tabs && _chart_tabs->currentIndex() >= 0) {
        const auto& identity = _chart_identities.at(static_cast<std::size_t>(_chart_tabs->currentIndex()));
        place.identity_id = identity ? identity->id() : std::string();
        place.any = true;
    }
    return place;
}

void AnalysisTabs::restore_place(const std::string& section, const Place& place)
{
    if (!place.any) {
        return;
    }
    if (section == "charts" && _chart_tabs) {
        for (std::size_t sub_tab = 0; sub_tab < _chart_identities.size(); ++sub_tab) {
            const auto& identity = _chart_identities[sub_tab];
            // "Alle Geräte" compares as an empty id. If the identity is no longer live, nothing
            // matches and the first sub-tab stays selected.
            if ((identity ? identity->id() : std::string()) == place.identity_id) {
                _chart_tabs->setCurrentIndex(static_cast<int>(sub_tab));
            }
        }
        return;
    }
    if (section != "history" || !select_history_identity(place.identity_id)) {
        return;
    }
    auto* table = _history_tabs->currentWidget()->findChild<QTableView*>();
    if (table == nullptr || place.top_from_bottom < 0) {
        return;
    }
    // Once the table is laid out and knows how far it scrolls.
    QTimer::singleShot(0, table, [table, place] {
        // The rows are counted again here, since the rebuilt table may be longer or shorter than
        // the old one.
        const int rows = table->model()->rowCount();
        if (place.selected_from_bottom >= 0 && place.selected_from_bottom < rows) {
            table->selectRow(rows - 1 - place.selected_from_bottom);
        }
        // The scroll bar clamps values to its range, so the layout has to be current before they
        // are set. Scrolling comes after selectRow, so it overrides any movement the selection
        // caused.
        table->doItemsLayout();
        table->verticalScrollBar()->setValue(rows - 1 - place.top_from_bottom);
        table->horizontalScrollBar()->setValue(place.horizontal);
    });
}

void AnalysisTabs::draw_chart(int sub_tab)
{
    if (!_chart_tabs || sub_tab < 0 || sub_tab >= static_cast<int>(_charts_drawn.size())
        || _charts_drawn[static_cast<std::size_t>(sub_tab)]) {
        return;
    }
    // Set before the factory runs, so a nested call for the same sub-tab cannot add a second
    // chart.
    _charts_drawn[static_cast<std::size_t>(sub_tab)] = true;
    QWidget* page = _chart_tabs->widget(sub_tab);
    page->layout()->addWidget(
        content_for({"charts", _chart_all, _chart_identities[static_cast<std::size_t>(sub_tab)], page}));
}

void AnalysisTabs::select_section(const std::string& section)
{
    const int index = index_of(section);
    if (index < 0) {
        return;
    }
    setCurrentIndex(index);
    // setCurrentIndex emits nothing if the tab is already current, so the refresh is requested
    // here as well. After a real switch the section is already fresh and this call returns early.
    refresh_section(section);
}

// Works on the sub-tabs of the last build of "history"; before the first one the index is empty
// and the result is false.
bool AnalysisTabs::select_history_identity(const std::string& identity_id)
{
    const auto found = _history_index.find(identity_id);
    if (!_history_tabs || found == _history_index.end()) {
        return false;
    }
    _history_tabs->setCurrentIndex(found->second);
    return true;
}

} // namespace hygrowart
