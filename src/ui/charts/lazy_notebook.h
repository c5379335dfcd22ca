#pragma once

// A notebook whose sub-tabs are built only when first selected (the first one as soon as the
// window is idle), and then kept until the next reset. Building a chart walks every row in
// memory, so this keeps a rebuild of the whole tab cheap.

#include <QTabWidget>

#include <functional>
#include <vector>

namespace hygrowart {

class LazyNotebook : public QTabWidget {
    Q_OBJECT

public:
    explicit LazyNotebook(QWidget* parent = nullptr);

    // Removes every sub-tab and forgets which were built.
    void reset();
    // A sub-tab whose contents `build` returns when it is first selected.
    void add_lazy_tab(const QString& label, std::function<QWidget*()> build);
    // Builds the selected sub-tab unless it was built since the last reset.
    void render_selected();
    bool is_rendered(int index) const;
    // The built contents of a sub-tab, or null while it is not built.
    QWidget* contents(int index) const;

private:
    struct Tab {
        QWidget* page;
        std::function<QWidget*()> build;
        QWidget* contents = nullptr;
    };
    std::vector<Tab> _tabs;
};

} // namespace hygrowart
