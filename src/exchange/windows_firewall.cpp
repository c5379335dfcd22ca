#include "exchange/windows_firewall.h"

namespace hygrowart {

FirewallOutcome configure_firewall(const QString& /*script_path*/, bool /*central_computer*/)
{
    return {false, "Die Firewall-Einrichtung ist nur unter Windows verfügbar."};
}

} // namespace hygrowart
