; The Windows installer (NSIS 3, 64 bit), made by tools/windows/build.sh from the program folder:
;   makensis -INPUTCHARSET UTF8 -DSTAGE=<program folder> -DVERSION=<version> -DOUTFILE=<setup.exe>
;            -DICON=assets/hygrowart.ico packaging/windows/hygrowart.nsi
; Installs for the current user only, without administrator rights, into
; %LOCALAPPDATA%\Programs\Hygrowart with a Start-menu entry. The uninstaller ends a running
; instance first and leaves the data folder (%LOCALAPPDATA%\BrackwaldSoftware\Hygrowart) alone.

!ifndef STAGE | VERSION | OUTFILE | ICON
  !error "Pass -DSTAGE=..., -DVERSION=..., -DOUTFILE=... and -DICON=..."
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Hygrowart"
!define INSTANCE_MUTEX "Local\BrackwaldSoftware_Hygrowart_SingleInstance"

Name "Hygrowart"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Hygrowart"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Hygrowart"
VIAddVersionKey /LANG=0 "CompanyName" "Brackwald Software"
VIAddVersionKey /LANG=0 "LegalCopyright" "© Brackwald Software"
VIAddVersionKey /LANG=0 "FileDescription" "Hygrowart – Installation"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\hygrowart.exe"
!define MUI_FINISHPAGE_RUN_PARAMETERS "--show"
!define MUI_FINISHPAGE_RUN_TEXT "Hygrowart starten"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

; Asks a running Hygrowart to quit and waits up to ten seconds until its single-instance mutex is
; gone, so its files can be replaced or removed.
!macro END_RUNNING_INSTANCE un
Function ${un}EndRunningInstance
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    ExecWait '"$INSTDIR\hygrowart.exe" --quit'
    StrCpy $1 0
    ${Do}
      Sleep 250
      IntOp $1 $1 + 1
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
      ${If} $0 P= 0
        ${Break}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${LoopUntil} $1 >= 40
  ${EndIf}
FunctionEnd
!macroend
!insertmacro END_RUNNING_INSTANCE ""
!insertmacro END_RUNNING_INSTANCE "un."

Section "Hygrowart"
  SetShellVarContext current
  ${If} ${FileExists} "$INSTDIR\hygrowart.exe"
    Call EndRunningInstance
  ${EndIf}
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Hygrowart.lnk" "$INSTDIR\hygrowart.exe" "--show" "$INSTDIR\hygrowart.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Hygrowart"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Brackwald Software"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\hygrowart.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningInstance
  ; The program writes its autostart value itself; it goes with the program.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "Hygrowart"
  Delete "$SMPROGRAMS\Hygrowart.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The ended instance lets go of its executable a moment after its mutex.
  StrCpy $1 0
  ${Do}
    Delete "$INSTDIR\hygrowart.exe"
    ${IfNot} ${FileExists} "$INSTDIR\hygrowart.exe"
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 40
  ; Only the program folder: the measurements and settings stay in the data folder.
  RMDir /r "$INSTDIR"
SectionEnd
