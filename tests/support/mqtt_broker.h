#pragma once

// A real Mosquitto broker on a free loopback port and a real MQTT client that records what
// arrives, for the tests and the benchmark of the MQTT publisher. The broker keeps its state
// (retained messages, the sessions of clients that asked to be remembered) in its folder, so a
// restart on the same port looks to every client like a broker that was away for a while.

#include <mosquitto.h>

#include <QTcpServer>
#include <QTcpSocket>

#ifdef _WIN32
#include <winsock2.h> // before windows.h, which would bring the old Winsock

#include <windows.h>
#else
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hygrowart::testing {

#ifdef _WIN32
// A started program: its process handle and id (Windows).
struct StartedProgram {
    HANDLE process = nullptr;
    DWORD id = 0;
    explicit operator bool() const { return process != nullptr; }
};

// Starts a program found on PATH; each argument quoted as CommandLineToArgvW reads it back.
inline StartedProgram spawn_program(const std::vector<std::string>& arguments)
{
    std::wstring command;
    for (const std::string& argument : arguments) {
        const std::wstring wide = QString::fromStdString(argument).toStdWString();
        command += command.empty() ? L"\"" : L" \"";
        command += wide;
        command += L'"';
    }
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(
            nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        return {};
    }
    CloseHandle(process.hThread);
    return {process.hProcess, process.dwProcessId};
}

inline bool program_started(const StartedProgram& program)
{
    return program.process != nullptr;
}

inline bool program_running(const StartedProgram& program)
{
    return program && WaitForSingleObject(program.process, 0) == WAIT_TIMEOUT;
}

// Runs a program to its end; true when it exits with 0.
inline bool run_program(const std::vector<std::string>& arguments)
{
    const StartedProgram program = spawn_program(arguments);
    if (!program) {
        return false;
    }
    DWORD code = 1;
    WaitForSingleObject(program.process, INFINITE);
    GetExitCodeProcess(program.process, &code);
    CloseHandle(program.process);
    return code == 0;
}

// Ends the broker as its Windows service would: through the event it watches for the shutdown
// ("mosq<pid>_shutdown"), so it saves its state; waits, and kills it when it does not end.
inline void end_broker(StartedProgram& program)
{
    const std::string name = "mosq" + std::to_string(program.id) + "_shutdown";
    if (const HANDLE shutdown = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
        SetEvent(shutdown);
        CloseHandle(shutdown);
    }
    if (WaitForSingleObject(program.process, 20'000) != WAIT_OBJECT_0) {
        TerminateProcess(program.process, 1);
        WaitForSingleObject(program.process, INFINITE);
    }
    CloseHandle(program.process);
    program = {};
}
#else
using StartedProgram = pid_t;

// Starts a program. A plain fork and exec rather than QProcess: Qt starts children in the
// parent's memory (vfork-like), which ThreadSanitizer cannot follow.
inline pid_t spawn_program(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

inline bool program_started(pid_t pid)
{
    return pid > 0;
}

inline bool program_running(pid_t pid)
{
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// Runs a program to its end; true when it exits with 0.
inline bool run_program(const std::vector<std::string>& arguments)
{
    const pid_t pid = spawn_program(arguments);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the broker as a service manager would (SIGTERM: it saves its state) and waits.
inline void end_broker(pid_t& pid)
{
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
}
#endif

inline int free_loopback_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("no free loopback port");
    }
    return probe.serverPort();
}

class MosquittoBroker {
public:
    struct Account {
        std::string username;
        std::string password;
    };
    // A second listener that speaks TLS with this certificate (PEM files).
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    // Anonymous clients are welcome unless `account` is given; then only that one.
    explicit MosquittoBroker(std::filesystem::path folder, std::optional<Account> account = std::nullopt,
        std::optional<Tls> tls = std::nullopt)
        : _folder(std::move(folder))
    {
        _port = free_loopback_port();
        std::filesystem::create_directories(_folder);
        std::ofstream config(_folder / "mosquitto.conf");
        config << "listener " << _port << " 127.0.0.1\n";
        if (tls) {
            _tls_port = free_loopback_port();
            config << "listener " << _tls_port << " 127.0.0.1\n"
                   << "certfile " << tls->certificate.string() << "\n"
                   << "keyfile " << tls->key.string() << "\n";
        }
        config << "persistence true\n"
               << "persistence_location " << _folder.string() << "/\n"
               << "log_dest stderr\n";
#ifndef _WIN32
        // Started by root, the broker would change to the user "mosquitto", who may not read
        // the test's folder.
        if (const passwd* user = getpwuid(geteuid())) {
            config << "user " << user->pw_name << "\n";
        }
#endif
        if (account) {
            const std::string passwords = (_folder / "passwords").string();
            std::ofstream(passwords).close();
            if (!run_program({"mosquitto_passwd", "-b", passwords, account->username, account->password})) {
                throw std::runtime_error("mosquitto_passwd failed");
            }
            config << "allow_anonymous false\npassword_file " << passwords << "\n";
        } else {
            config << "allow_anonymous true\n";
        }
    }
    ~MosquittoBroker()
    {
        stop();
    }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const
    {
        return _port;
    }
    int tls_port() const
    {
        return _tls_port;
    }

    // Starts the broker and returns once it takes connections; false when it does not.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        _program = spawn_program({"mosquitto", "-c", (_folder / "mosquitto.conf").string()});
        if (!program_running(_program)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline && program_running(_program)) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(_port));
            if (socket.waitForConnected(200)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Ends the broker so that it saves its state, and waits.
    void stop()
    {
        if (!program_started(_program)) {
            return;
        }
        end_broker(_program);
    }

private:
    std::filesystem::path _folder;
    int _port = 0;
    int _tls_port = 0;
#ifdef _WIN32
    StartedProgram _program;
#else
    StartedProgram _program = -1;
#endif
};

// A client subscribed to every topic with QoS 1. With a `client_id` it asks the broker to keep
// its session, so messages published while it is away reach it when it is back.
class MqttRecorder {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
    };

    explicit MqttRecorder(int port, std::string client_id = {}, std::string topic_filter = "#")
        : _filter(std::move(topic_filter))
    {
        mosquitto_lib_init();
        const bool remembered = !client_id.empty();
        _handle = mosquitto_new(remembered ? client_id.c_str() : nullptr, !remembered, this);
        if (!_handle) {
            throw std::runtime_error("mosquitto_new failed");
        }
        mosquitto_connect_callback_set(_handle, [](mosquitto* handle, void* self, int code) {
            if (code == 0) {
                mosquitto_subscribe(handle, nullptr, static_cast<MqttRecorder*>(self)->_filter.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(_handle, [](mosquitto*, void* self, int, int, const int*) {
            auto* recorder = static_cast<MqttRecorder*>(self);
            const std::lock_guard lock(recorder->_mutex);
            ++recorder->_subscriptions;
            recorder->_changed.notify_all();
        });
        mosquitto_message_callback_set(_handle, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* recorder = static_cast<MqttRecorder*>(self);
            const std::lock_guard lock(recorder->_mutex);
            recorder->_messages.push_back({message->topic,
                std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
                message->retain});
            recorder->_changed.notify_all();
        });
        mosquitto_reconnect_delay_set(_handle, 1, 1, false);
        mosquitto_connect_async(_handle, "127.0.0.1", port, 30);
        mosquitto_loop_start(_handle);
    }
    ~MqttRecorder()
    {
        // The library's thread ends by itself after the disconnect (within the reconnect delay
        // when it is between connections); cancelling it could leave one of its mutexes locked.
        mosquitto_disconnect(_handle);
        mosquitto_loop_stop(_handle, false);
        mosquitto_destroy(_handle);
    }
    MqttRecorder(const MqttRecorder&) = delete;
    MqttRecorder& operator=(const MqttRecorder&) = delete;

    // The subscription has been confirmed `count` times (once per connection).
    bool wait_subscribed(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _subscriptions >= count; });
    }

    bool wait_for(const std::function<bool(const std::vector<Message>&)>& condition,
        std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return condition(_messages); });
    }

    std::vector<Message> messages()
    {
        const std::lock_guard lock(_mutex);
        return _messages;
    }

private:
    std::string _filter;
    mosquitto* _handle = nullptr;
    std::mutex _mutex;
    std::condition_variable _changed;
    int _subscriptions = 0;
    std::vector<Message> _messages;
};

} // namespace hygrowart::testing
