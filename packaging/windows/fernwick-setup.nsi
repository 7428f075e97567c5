; The Windows setup program of Norvane Fernwick. Built by the Windows build
; (packaging/windows/CMakeLists.txt) with makensis, which passes:
;   VERSION    the release, "1.16.0"
;   AGENT_EXE  the path of the built fernwick-agent.exe
;   TRAY_EXE   the path of the built fernwick-tray.exe (packed when it exists)
;   ICON       the product icon
;   OUTFILE    where NorvaneFernwickSetup-<VERSION>.exe goes
;
; It installs both programs into Program Files\Norvane\Fernwick, stops a
; running service first, registers and starts the service through
; "fernwick-agent.exe install-service", starts the tray for every user at
; logon and writes the uninstaller and its Add/Remove Programs entry. Run
; with /S it asks nothing and shows nothing (the self-updater starts it so).
; Installing over any earlier or the same release upgrades in place. Neither
; it nor the uninstaller touches the data folder
; C:\ProgramData\Norvane\Fernwick, which holds the user's jobs and secrets.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define SERVICE "NorvaneFernwick"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NorvaneFernwick"
!define PRODUCT_KEY "Software\Norvane\Fernwick"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "NorvaneFernwickTray"

Name "Norvane Fernwick"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\Norvane\Fernwick"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
BrandingText "Norvane Fernwick ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Norvane Fernwick"
VIAddVersionKey "CompanyName" "Norvane"
VIAddVersionKey "FileDescription" "Norvane Fernwick Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "© Norvane"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Asks the service to stop (when it exists and runs) and waits up to 60 s
; until it reports stopped or is gone. Uses $0-$5.
!macro StopService
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r0'
  ${If} $0 != 0
    ; SERVICE_QUERY_STATUS | SERVICE_STOP
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x24) p.r1'
    ${If} $1 != 0
      System::Call '*(i, i, i, i, i, i, i) p.r2'
      System::Call 'advapi32::ControlService(p r1, i 1, p r2) i'
      StrCpy $3 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r4'
        System::Call '*$2(i, i .r5)'
        ${If} $4 == 0
        ${OrIf} $5 == 1
          ${Break}
        ${EndIf}
        IntOp $3 $3 + 1
        ${If} $3 > 120
          DetailPrint "The service did not stop within 60 seconds."
          ${Break}
        ${EndIf}
        Sleep 500
      ${Loop}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
!macroend

; Puts a new copy of a program in place. A copy that is still running (a
; service process that is just ending, a user's tray) cannot be overwritten
; but can be renamed: it is moved aside and removed now or at the next start.
!macro PlaceProgram NAME SOURCE
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    Delete "$INSTDIR\${NAME}.old"
    Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
  ${EndIf}
  File "/oname=${NAME}" "${SOURCE}"
  Delete /REBOOTOK "$INSTDIR\${NAME}.old"
!macroend

Section "Norvane Fernwick"
  SetShellVarContext all
  SetRegView 64
  SetOutPath "$INSTDIR"

  DetailPrint "Stopping the running service…"
  !insertmacro StopService

  !insertmacro PlaceProgram "fernwick-agent.exe" "${AGENT_EXE}"
!if /FileExists "${TRAY_EXE}"
  !insertmacro PlaceProgram "fernwick-tray.exe" "${TRAY_EXE}"
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\fernwick-tray.exe"'
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Norvane Fernwick"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Norvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\fernwick-agent.exe",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  DetailPrint "Registering and starting the service…"
  nsExec::ExecToLog '"$INSTDIR\fernwick-agent.exe" install-service'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be registered or started ($0)."
    SetErrorLevel 2
    MessageBox MB_ICONEXCLAMATION|MB_OK "The Norvane Fernwick service could not be started. \
        See C:\ProgramData\Norvane\Fernwick\fernwick.log." /SD IDOK
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64

  DetailPrint "Removing the service…"
  nsExec::ExecToLog '"$INSTDIR\fernwick-agent.exe" uninstall-service'
  Pop $0
  !insertmacro StopService

  Delete /REBOOTOK "$INSTDIR\fernwick-agent.exe"
  Delete /REBOOTOK "$INSTDIR\fernwick-agent.exe.old"
  Delete /REBOOTOK "$INSTDIR\fernwick-tray.exe"
  Delete /REBOOTOK "$INSTDIR\fernwick-tray.exe.old"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  RMDir "$INSTDIR\.."

  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Norvane"
SectionEnd
