; The Windows installer, made on Linux with makensis by
; scripts/build-windows-installer, which passes
;   /DVERSION=x.y.z        project(VERSION)
;   /DPROGRAMS=DIR         where marlinth.exe and marlinth-headless.exe are
;   /DSOURCE_DIR=DIR       the repository (README.md, LICENSE)
;   /DOUTFILE=FILE         marlinth-<version>-setup.exe
; Silent: setup.exe /S installs the programs; /S /SERVICE the service too.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Marlinth"
; The device keys (device-keys.txt) and the service's log; $APPDATA is
; %ProgramData% once SetShellVarContext all.
!define DATA_DIR "$APPDATA\Marlinth"
; Netsh's own quoting: the rule's name is what uninstalling deletes.
!define FIREWALL_RULE 'name="Marlinth"'

Name "Marlinth ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Marlinth"
BrandingText "Marlinth ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Marlinth"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Marlinth ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "MIT licence"

!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}/LICENSE"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Runs a command, its output in the details list; leaves its exit code in $0.
!macro Run command
  nsExec::ExecToLog '${command}'
  Pop $0
!macroend

Section "Marlinth (the window and the headless host)" SecPrograms
  SectionIn RO
  ; A running service holds marlinth-headless.exe open: an upgrade removes
  ; the old service first (the service component installs it again).
  ${If} ${FileExists} "$INSTDIR\marlinth-headless.exe"
    !insertmacro Run '"$INSTDIR\marlinth-headless.exe" --uninstall-service'
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${PROGRAMS}/marlinth.exe"
  File "${PROGRAMS}/marlinth-headless.exe"
  File "/oname=README.md" "${SOURCE_DIR}/README.md"
  File "/oname=LICENSE.txt" "${SOURCE_DIR}/LICENSE"
  ; The pages and screenshots the README links to, beside it.
  SetOutPath "$INSTDIR\docs"
  File "${SOURCE_DIR}/docs/*.md"
  File "${SOURCE_DIR}/docs/*.png"
  SetOutPath "$INSTDIR\bench"
  File "/oname=README.md" "${SOURCE_DIR}/bench/README.md"
  SetOutPath "$INSTDIR"  ; the shortcut's working folder
  CreateShortcut "$SMPROGRAMS\Marlinth.lnk" "$INSTDIR\marlinth.exe" "" \
    "$INSTDIR\marlinth.exe" 0 SW_SHOWNORMAL "" "Relay for the shop's devices"

  ; The members of the local group Marlinth may use the service's channel
  ; (\\.\pipe\marlinth-service: --status, user interfaces); so may
  ; administrators, from an elevated prompt. Add a user with
  ;   net localgroup Marlinth USER /add
  ; (it counts from the user's next logon; the service looks the group up
  ; when it starts). Adding a group that exists fails harmlessly.
  !insertmacro Run '"$SYSDIR\net.exe" localgroup Marlinth /add /comment:"Users who may reach the Marlinth service"'
  !insertmacro Run '"$SYSDIR\net.exe" localgroup Marlinth'
  ${If} $0 != 0
    DetailPrint "The local group Marlinth could not be made (net: $0): only administrators reach the service's channel."
  ${EndIf}

  ; The device keys are secrets: the folder is for Administrators and SYSTEM,
  ; nothing inherited from ProgramData (where every user may read). Whoever
  ; makes a file in it may change that file (CREATOR OWNER), which its owner
  ; could grant itself anyway: the service its logs. The service's own SID
  ; gets read access with the service, below.
  CreateDirectory "${DATA_DIR}"
  !insertmacro Run '"$SYSDIR\icacls.exe" "${DATA_DIR}" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-3-0:(OI)(CI)(IO)M'
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The access rights of ${DATA_DIR} could not be set (icacls: $0)." /SD IDOK
    Abort
  ${EndIf}

  ; Devices on the shop's (private) network reach port 3456. A failure here
  ; leaves the installation whole: the rule can be added by hand.
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall delete rule ${FIREWALL_RULE}'
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall add rule ${FIREWALL_RULE} dir=in action=allow protocol=TCP localport=3456 profile=private'
  ${If} $0 != 0
    DetailPrint "The firewall rule for TCP port 3456 could not be added (netsh: $0)."
  ${EndIf}

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Marlinth"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Marlinth developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\marlinth.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

; Off by default: the service and the window both listen on port 3456, so a
; machine runs one of them.
Section /o "The Marlinth service (relays without anyone logged in)" SecService
  !insertmacro Run '"$INSTDIR\marlinth-headless.exe" --install-service'
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The Marlinth service could not be installed (exit status $0)." /SD IDOK
    Abort
  ${EndIf}
  ; The service (its own SID, which only it carries, not all of LocalService)
  ; reads the keys and adds its log files to the folder, nothing more.
  !insertmacro Run '"$SYSDIR\icacls.exe" "${DATA_DIR}" /grant:r "NT SERVICE\marlinth:(OI)(RX)"'
  ${If} $0 == 0
    !insertmacro Run '"$SYSDIR\icacls.exe" "${DATA_DIR}" /grant "NT SERVICE\marlinth:(WD)"'
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The Marlinth service could not be given ${DATA_DIR} (icacls: $0)." /SD IDOK
    Abort
  ${EndIf}
  !insertmacro Run '"$SYSDIR\sc.exe" start marlinth'
  ${If} $0 != 0
    DetailPrint "The service did not start now (sc: $0); it starts with Windows."
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPrograms} "marlinth.exe (the window, in the Start menu) and marlinth-headless.exe."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "Runs marlinth-headless.exe as the Windows service marlinth, started with Windows. Do not use the window as well: both take port 3456."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SERVICE" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecService}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ; Stops the service (waiting for its goodbye to the devices) and removes it.
  !insertmacro Run '"$INSTDIR\marlinth-headless.exe" --uninstall-service'
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall delete rule ${FIREWALL_RULE}'
  Delete "$SMPROGRAMS\Marlinth.lnk"
  Delete "$INSTDIR\marlinth.exe"
  Delete "$INSTDIR\marlinth-headless.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\docs\*.md"
  Delete "$INSTDIR\docs\*.png"
  RMDir "$INSTDIR\docs"
  Delete "$INSTDIR\bench\README.md"
  RMDir "$INSTDIR\bench"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  ; The service's logs go; the device keys stay for the next installation, as
  ; Debian keeps /etc on removal, and with them the folder.
  Delete "${DATA_DIR}\marlinth-headless.log"
  Delete "${DATA_DIR}\marlinth-headless.old.log"
  RMDir "${DATA_DIR}"
  ; The group opened only the service's channel.
  !insertmacro Run '"$SYSDIR\net.exe" localgroup Marlinth /delete'
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
