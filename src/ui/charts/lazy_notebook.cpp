/*
 * Pairs every tab page with a function that makes its contents. Selecting a tab leads through
 * currentChanged to render_selected(), which calls the function if the page has no contents yet
 * and puts the result into the page's layout. _tabs and the tab indexes must stay in step.
 */
#include "ui/charts/lazy_notebook.h"

#include <QTimer>
#include <QVBoxLayout>

namespace hygrowart {

LazyNotebook::LazyNotebook(QWidget* parent) : QTabWidget(parent)
{
    connect(this, &QTabWidget::currentChanged, this, [this] { render_selected(); });
}

void LazyNotebook::reset()
{
    // Cleared before the pages go: removing a page can change the current tab and so call
    // render_selected(), which then finds no entry and builds nothing.
    _tabs.clear();
    while (count() > 0) {
        QWidget* page = widget(0);
        removeTab(0);
        delete page;
    }
}

void LazyNotebook::add_lazy_tab(const QString& label, std::function<QWidget*()> build)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    _tabs.push_back({page, std::move(build)});
    const bool first = count() == 0;
    const QSignalBlocker quiet(this); // the first tab becomes current; it is drawn when idle
    addTab(page, label);
    if (first) {
        QTimer::singleShot(0, this, [this] { render_selected(); });
    }
}

void LazyNotebook::render_selected()
{
    const int index = currentIndex();
    if (index < 0 || std::size_t(index) >= _tabs.size() || _tabs[std::size_t(index)].contents != nullptr) {
        return;
    }
    Tab& tab = _tabs[std::size_t(index)];
    // A build that returns null leaves the tab unbuilt, so it runs again at the next selection.
    tab.contents = tab.build();
    if (tab.contents != nullptr) {
        tab.page->layout()->addWidget(tab.contents);
    }
}

bool LazyNotebook::is_rendered(int index) const
{
    return index >= 0 && std::size_t(index) < _tabs.size() && _tabs[std::size_t(index)].contents != nullptr;
}

QWidget* LazyNotebook::contents(int index) const
{
    return is_rendered(index) ? _tabs[std::size_t(index)].contents : nullptr;
}

} // namespace hygrowart
