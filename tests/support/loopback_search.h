#pragma once

// Where the tests' LAN searches send their requests: the loopback network's broadcast address
// and 127.0.0.1, so a search reaches the responders on this computer and nothing beyond it.

#include <QHostAddress>
#include <QString>

#include <vector>

namespace hygrowart::testing {

inline std::vector<QHostAddress> loopback_search_targets()
{
    return {QHostAddress(QStringLiteral("127.255.255.255")), QHostAddress(QHostAddress::LocalHost)};
}

} // namespace hygrowart::testing
