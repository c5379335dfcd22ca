#pragma once

// Runs a test under a German C locale, as Qt sets it on Linux for a user with LANG=de_DE.UTF-8,
// and restores the previous locale afterwards. `active()` says whether the locale exists and
// really writes a decimal comma, so a test cannot pass because the locale silently stayed "C".

#include <clocale>
#include <cstdio>
#include <string>

namespace hygrowart::testing {

class ScopedGermanLocale {
public:
    ScopedGermanLocale()
    {
        if (const char* previous = std::setlocale(LC_ALL, nullptr)) {
            _previous = previous;
        }
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "de-DE"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                char text[16];
                std::snprintf(text, sizeof text, "%.1f", 1.5);
                _active = std::string(text) == "1,5";
                break;
            }
        }
    }
    ~ScopedGermanLocale() { std::setlocale(LC_ALL, _previous.c_str()); }
    ScopedGermanLocale(const ScopedGermanLocale&) = delete;
    ScopedGermanLocale& operator=(const ScopedGermanLocale&) = delete;

    bool active() const { return _active; }

private:
    std::string _previous = "C";
    bool _active = false;
};

} // namespace hygrowart::testing

// Fails (or, on Windows, where the name of a German locale varies, skips) when no German locale
// is installed: tools/setup.sh generates de_DE.UTF-8.
#ifdef _WIN32
#define HYGROWART_REQUIRE_GERMAN_LOCALE(locale)                                                                        \
    if (!(locale).active())                                                                                            \
    GTEST_SKIP() << "no German C locale on this system"
#else
#define HYGROWART_REQUIRE_GERMAN_LOCALE(locale)                                                                        \
    ASSERT_TRUE((locale).active()) << "de_DE.UTF-8 is missing; tools/setup.sh generates it (localedef)"
#endif
