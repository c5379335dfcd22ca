# Opens the Windows firewall for Hygrowart: inbound UDP 8765 for the LAN search and, with
# -CentralComputer, inbound TCP 8765 for the central's receiver. The rules admit only the private
# local subnet and only hygrowart.exe of this installation (the folder above this script's).
# The program runs this script elevated, without any interaction, and reads only its exit code:
# 0 when the rules are in place, non-zero otherwise.
param(
    [switch]$CentralComputer
)

$ErrorActionPreference = 'Stop'
$port = 8765

if ($args.Count -gt 0) {
    Write-Error "Unbekannte Argumente: $args"
    exit 2
}

try {
    $program = Join-Path (Split-Path -Parent $PSScriptRoot) 'hygrowart.exe'
    if (-not (Test-Path -LiteralPath $program -PathType Leaf)) {
        throw "Hygrowart wurde nicht gefunden: $program"
    }

    $rules = @(@{ Name = "Hygrowart LAN-Suche (UDP $port)"; Protocol = 'UDP' })
    if ($CentralComputer) {
        $rules += @{ Name = "Hygrowart Zentrale (TCP $port)"; Protocol = 'TCP' }
    }

    foreach ($rule in $rules) {
        # A rule of an earlier run is replaced, so the scope is always the one below.
        Get-NetFirewallRule -DisplayName $rule.Name -ErrorAction SilentlyContinue | Remove-NetFirewallRule
        New-NetFirewallRule -DisplayName $rule.Name -Group 'Hygrowart' -Direction Inbound -Action Allow `
            -Protocol $rule.Protocol -LocalPort $port -RemoteAddress LocalSubnet -Profile Private `
            -Program $program | Out-Null
    }
    exit 0
}
catch {
    Write-Error $_
    exit 1
}
