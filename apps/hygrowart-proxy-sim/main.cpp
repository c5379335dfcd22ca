// hygrowart-proxy-sim: an ESPHome Bluetooth proxy with simulated H5075 sensors, for tests,
// demonstrations and for seeing live data without a sensor.

#include "common/command_line.h"
#include "platform/console.h"
#include "sensors/esphome/proxy_simulator.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

namespace {

// Set by the signal handler and polled by the loop in main; it is atomic because a plain bool may
// not be shared between a handler and the code it interrupts.
std::atomic<bool> stop_requested {false};

// The handler just sets the flag: printing, locking or stopping the simulator is not permitted
// inside a signal handler, so main does that work once its loop sees the change.
void request_stop(int /*signal*/)
{
    stop_requested = true;
}

// Without the option the fallback is returned as it is, with no range check; low and high, both
// inclusive, apply to text that was given.
int whole_number(const hygrowart::ParsedArguments& parsed, const std::string& name, int fallback, int low, int high)
{
    const auto text = parsed.value(name);
    if (!text) {
        return fallback;
    }
    // stoi stops at the first character that is no digit, so "80x" yields 80 with used at 2, and
    // the comparison with the length 3 below rejects it. A number too large for int throws instead
    // and is rejected with used at 0.
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text->size() || value < low || value > high) {
        throw hygrowart::UsageError(name + " muss eine ganze Zahl von " + std::to_string(low) + " bis "
            + std::to_string(high) + " sein: " + *text);
    }
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    hygrowart::use_utf8_console();
    hygrowart::CommandLine command_line("hygrowart-proxy-sim",
        "Simulierter ESPHome-Bluetooth-Proxy mit Govee-H5075-Sensoren für Tests und Vorführungen.");
    command_line.add_value({"--address"}, "ADRESSE", "Adresse, auf der gelauscht wird (Standard 127.0.0.1)");
    command_line.add_value({"--port"}, "PORT", "TCP-Port der Native API (Standard 6053, 0 = frei wählen)");
    command_line.add_value({"--sensors"}, "ANZAHL", "Zahl der simulierten Sensoren (Standard 3)");
    command_line.add_value({"--interval"}, "SEKUNDEN", "Abstand der Werbepakete (Standard 2)");
    command_line.add_value({"--noise-psk"}, "SCHLÜSSEL", "Noise-Schlüssel (Base64, 32 Bytes); ohne: unverschlüsselt");
    command_line.add_flag({"--parsed"}, "aufbereitete Werbepakete wie ältere Proxys statt Rohdaten");
    command_line.add_flag({"--refuse-key"}, "jeden Noise-Handshake mit \"Handshake MAC failure\" ablehnen");
    command_line.add_flag({"--silent"}, "Abonnement annehmen, aber keine Werbepakete senden");
    command_line.add_value({"--drop-after"}, "SEKUNDEN", "jede Verbindung nach so vielen Sekunden abbrechen");

    hygrowart::esphome::SimulatorOptions options;
    try {
        const auto parsed = command_line.parse(hygrowart::command_line_arguments(argc, argv));
        if (parsed.help_requested) {
            std::cout << command_line.help_text();
            return 0;
        }
        if (const auto address = parsed.value("--address")) {
            options.address = QString::fromStdString(*address);
        }
        // The limits 0 to 65535 make the narrowing to 16 bits lossless.
        options.port = static_cast<std::uint16_t>(whole_number(parsed, "--port", 6053, 0, 65535));
        options.sensors = whole_number(parsed, "--sensors", 3, 1, 100);
        options.interval = std::chrono::seconds(whole_number(parsed, "--interval", 2, 1, 3600));
        options.noise_psk = parsed.value("--noise-psk").value_or("");
        options.raw = !parsed.has_flag("--parsed");
        options.refuse_key = parsed.has_flag("--refuse-key");
        options.silent = parsed.has_flag("--silent");
        // Asked first so that drop_after keeps its default without the option; the fallback 0,
        // which lies below the lower limit 1, is therefore not used.
        if (parsed.value("--drop-after")) {
            options.drop_after = std::chrono::seconds(whole_number(parsed, "--drop-after", 0, 1, 86400));
        }
    } catch (const hygrowart::UsageError& error) {
        std::cerr << command_line.usage_error_text(error.what());
        // Exit status 2 marks a wrong command line, 1 a simulator that could not start.
        return 2;
    }

    const QCoreApplication application(argc, argv);
    hygrowart::esphome::ProxySimulator simulator(options);
    try {
        simulator.start();
    } catch (const std::exception& error) {
        std::cerr << "hygrowart-proxy-sim: " << error.what() << '\n';
        return 1;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    // The port comes from the simulator because options.port still holds 0 after "--port 0".
    // std::endl flushes, so a program reading through a pipe sees the line at once.
    std::cout << "Proxy-Simulator lauscht auf " << options.address.toStdString() << ':' << simulator.port() << " ("
              << options.sensors << " Sensoren, " << (options.raw ? "Rohdaten" : "kompatibel") << ", "
              << (options.noise_psk.empty() ? "unverschlüsselt" : "Noise") << ")" << std::endl;
    // Each connection taken is told on its own line, so a test can see when a client comes back.
    int told = 0;
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const int taken = simulator.connections(); told < taken;) {
            std::cout << "Verbindung " << ++told << " angenommen" << std::endl;
        }
    }
    simulator.stop();
    return 0;
}
