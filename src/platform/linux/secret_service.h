#pragma once

// The freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC …) as the protection of the
// secret settings on Linux. The secret itself lives in the user's default keyring collection,
// as an item with the attributes application=Hygrowart, setting=<key> and
// hygrowart_secret=<random UUID>; the settings file keeps only that UUID.

#include "platform/secret_protection.h"

#include <QDBusConnection>

namespace hygrowart {

// A backend that talks to the Secret Service on `bus`, or null when the bus is not connected or
// nobody owns org.freedesktop.secrets there. It never starts the service and never shows a
// prompt: a locked collection counts as a failure. After a call has gone unanswered the
// backend gives up for good, so a hanging keyring costs at most one time-out.
std::shared_ptr<SecretProtection> secret_service_protection(const QDBusConnection& bus);

} // namespace hygrowart
