// The window "Update-Center" with a real update check against a service on loopback: the check
// at opening and on "Erneut prüfen", its text arriving through the event queue, and a text that
// arrives after the window closed.

#include "ui/update_center.h"

#include "common/background_tasks.h"
#include "shell/update_client.h"
#include "support/event_loop_wait.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include <httplib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

// Runs an HTTP server on its own thread and points a real update check at it. The request handler
// and the test thread share the answer, the request count and the hold flag, which are therefore
// read and written under _mutex.
class UpdateCenterTest : public ::testing::Test {
protected:
    UpdateCenterTest()
    {
        _service.Get("/version.json", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(_mutex);
            ++_requests;
            _changed.notify_all();
            // The request is already counted when the handler blocks here, so a test can see
            // requests() rise and know that a check is under way. Waiting gives up the lock, so
            // requests(), answer() and release() still get through.
            _changed.wait(lock, [this] { return !_held; });
            response.set_content(_answer, "application/json");
        });
        // Binding before the thread starts makes the port known here. The system picks a free one,
        // so parallel runs don't collide.
        _port = _service.bind_to_any_port("127.0.0.1");
        _serving = std::thread([this] { _service.listen_after_bind(); });
        // A stop before the accept loop runs would be lost.
        while (!_service.is_running()) {
            std::this_thread::yield();
        }
        _check.state_file = std::filesystem::path(_folder.path().toStdString()) / "update-state.json";
        _service_url = "http://127.0.0.1:" + std::to_string(_port) + "/version.json";
        _check.manifest_url = _service_url;
        _check.installation_id = "id";
        _check.version = "2026.08.18.5";
        _check.platform = "linux";
    }
    ~UpdateCenterTest() override
    {
        // The order matters. A handler that is still held would keep its check waiting, so it is
        // released before the tasks are stopped. The server thread can be joined only after stop()
        // has ended its loop, and destroying it unjoined would end the program.
        release();
        _tasks.stop();
        _service.stop();
        _serving.join();
    }

    UpdateCenterServices services()
    {
        UpdateCenterServices result;
        result.installed_version = "2026.08.18.5";
        // Reads _check when the background task runs, not when the window is made. Tests therefore
        // change _check only while no check is running.
        result.check = [this](std::stop_token stop) {
            return update_status_text(check_for_update(true, _check, stop), _check.state_file, _check.version);
        };
        result.run_in_background
            = [this](std::string name, WorkerThread::Body body) { _tasks.run(std::move(name), std::move(body)); };
        // Queues the function for the main thread's event loop. A result reaches the window only
        // once events are processed, which is why the tests wait or call processEvents().
        result.post_to_main = [](std::function<void()> function) {
            QMetaObject::invokeMethod(qApp, std::move(function), Qt::QueuedConnection);
        };
        return result;
    }

    void answer(const std::string& body)
    {
        const std::lock_guard lock(_mutex);
        _answer = body;
    }
    // Call it before a check starts, otherwise the answer may already be on its way.
    void hold()
    {
        const std::lock_guard lock(_mutex);
        _held = true;
    }
    void release()
    {
        const std::lock_guard lock(_mutex);
        _held = false;
        _changed.notify_all();
    }
    int requests()
    {
        const std::lock_guard lock(_mutex);
        return _requests;
    }

    QTemporaryDir _folder;
    std::string _service_url;
    UpdateCheck _check;
    BackgroundTasks _tasks;

private:
    httplib::Server _service;
    int _port = 0;
    std::thread _serving;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _held = false;
    int _requests = 0;
    // Equals the installed version, so the default answer brings no newer update.
    std::string _answer = R"({"version": "2026.08.18.5"})";
};

TEST_F(UpdateCenterTest, ChecksAtOpeningAndOnEachPress)
{
    // Held before the window exists, because opening it starts the check and the running text
    // could otherwise be replaced before it is compared.
    hold();
    UpdateCenter window(services());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Update-Center"));
    EXPECT_EQ(window.size(), QSize(590, 260));
    const auto labels = window.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel* label) {
        return label->text() == QStringLiteral("Installierte Version: 2026.08.18.5") && label->font().bold();
    }));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel* label) {
        return label->text().startsWith(QStringLiteral("Eine erfolgreich erkannte neue Version wird nach 90 Tagen"));
    }));

    // The check runs while the window shows that it does.
    ASSERT_TRUE(wait_until([&] { return requests() == 1; }));
    EXPECT_EQ(window.status_text(), QStringLiteral("Prüfung läuft …"));
    release();
    ASSERT_TRUE(wait_until([&] { return window.status_text().startsWith(QStringLiteral("Kein neueres Update")); }))
        << window.status_text().toStdString();
    // The time shown must be last_success from the state file, so the window reports what the
    // check stored.
    EXPECT_EQ(window.status_text(),
        QStringLiteral("Kein neueres Update. Letzte erfolgreiche Prüfung: %1")
            .arg(QString::fromStdString(load_update_state(_check.state_file)["last_success"].get<std::string>())));

    // "Erneut prüfen" asks again at once, whatever the daily limit says.
    answer(R"({"version": "2026.9.1"})");
    window.findChild<QPushButton*>(QStringLiteral("check_again"))->click();
    ASSERT_TRUE(wait_until([&] { return window.status_text().startsWith(QStringLiteral("Neue Version 2026.9.1")); }))
        << window.status_text().toStdString();
    // One request came from opening the window and one from the button; an additional check in
    // between would show here.
    EXPECT_EQ(requests(), 2);
}

TEST_F(UpdateCenterTest, FailureIsShownAsSuchAndATextAfterClosingIsDropped)
{
    // Port 1 on loopback normally has no listener, so the connection fails without leaving the
    // machine.
    _check.manifest_url = "http://127.0.0.1:1/version.json";
    UpdateCenter window(services());
    ASSERT_TRUE(wait_until([&] { return window.status_text() != QStringLiteral("Prüfung läuft …"); }));
    EXPECT_EQ(window.status_text(),
        QStringLiteral("Update-Server nicht erreichbar: Verbindung fehlgeschlagen\nDie 90-Tage-Frist wurde nicht "
                       "gestartet."));

    // Closed while the service still thinks: the answer arrives and changes nothing.
    hold();
    _check.manifest_url = _service_url;
    window.check_again();
    // The count is 1 and not 2, because the failed check never reached this service.
    ASSERT_TRUE(wait_until([&] { return requests() == 1; }));
    window.close();
    release();
    // Once the task has ended its text is in the queue, and processEvents() then delivers it.
    // Without both steps the check below would pass merely because the text had not arrived yet.
    ASSERT_TRUE(wait_until([&] { return _tasks.running() == 0; }));
    QApplication::processEvents();
    // The window lives on the stack, so its text can still be read after close().
    EXPECT_EQ(window.status_text(), QStringLiteral("Prüfung läuft …"));
    // The check itself was done and kept.
    EXPECT_EQ(load_update_state(_check.state_file)["last_error"], "");

    // A window that deletes itself on closing: the late text finds nothing to touch.
    hold();
    // The QPointer turns null when the window is destroyed, which lets the test wait for the
    // deletion before it releases the answer.
    QPointer<UpdateCenter> self_deleting = show_update_center(nullptr, services());
    ASSERT_TRUE(wait_until([&] { return requests() == 2; }));
    self_deleting->close();
    ASSERT_TRUE(wait_until([&] { return self_deleting.isNull(); }));
    release();
    ASSERT_TRUE(wait_until([&] { return _tasks.running() == 0; }));
    QApplication::processEvents();
}

} // namespace
