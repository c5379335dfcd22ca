; Inno Setup script of the Windows installer (docs/windows-build.md). Packs the prepared program
; folder, by default for the current user only and without administrator rights.
;   iscc /DStageDir=C:\hygrowart-stage /DAppVersion=2026.08.18.5 packaging\windows\hygrowart.iss

#ifndef StageDir
  #error Pass the prepared program folder: /DStageDir=...
#endif
#ifndef AppVersion
  #error Pass the program's version: /DAppVersion=...
#endif

[Setup]
AppId={{0725F966-320C-4AE5-8C75-53B2671FF8E8}
AppName=Hygrowart
AppVersion={#AppVersion}
AppPublisher=Brackwald Software
DefaultDirName={autopf}\Hygrowart
DefaultGroupName=Hygrowart
DisableProgramGroupPage=yes
PrivilegesRequired=lowest
PrivilegesRequiredOverridesAllowed=dialog
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
SetupIconFile=..\..\assets\hygrowart.ico
UninstallDisplayIcon={app}\hygrowart.exe
OutputDir=..\..\build
OutputBaseFilename=hygrowart-{#AppVersion}-setup
Compression=lzma2
SolidCompression=yes
CloseApplications=yes

[Languages]
Name: "de"; MessagesFile: "compiler:Languages\German.isl"

[Files]
Source: "{#StageDir}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs

[Icons]
Name: "{autoprograms}\Hygrowart"; Filename: "{app}\hygrowart.exe"; Parameters: "--show"

[Run]
Filename: "{app}\hygrowart.exe"; Parameters: "--show"; Description: "Hygrowart starten"; Flags: nowait postinstall skipifsilent

[UninstallRun]
Filename: "{app}\hygrowart.exe"; Parameters: "--quit"; Flags: runhidden; RunOnceId: "HygrowartBeenden"

[Code]
// The program writes its autostart entry itself; the uninstaller removes it with the program.
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
begin
  if CurUninstallStep = usPostUninstall then
    RegDeleteValue(HKEY_CURRENT_USER, 'Software\Microsoft\Windows\CurrentVersion\Run', 'Hygrowart');
end;
