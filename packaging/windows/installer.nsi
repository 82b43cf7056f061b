; The Qalvo Tally Connector's installer for Windows, built with NSIS by
; `./run package` (the Windows build's target "installer"):
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.1.0 -DPROGRAMS=<folder of the
;            .exe files> -DRESOURCES=<resources folder> -DOUTFILE=<setup.exe>
;            installer.nsi
;
; A per-user install that needs no administrator: the programs go to
; %LOCALAPPDATA%\Programs\Qalvo Tally Connector, the Start Menu's folder
; Qalvo gets the window, the log and the uninstaller, the agent starts at logon (HKCU Run,
; --startup), and Add or Remove Programs lists it. /S installs silently.
; Installing over a running agent stops it first (qalvo_tally_agent --stop)
; and starts the new one afterwards; settings, state and data live in
; %APPDATA%\Qalvo\TallyAgent and are never touched, not even by the
; uninstaller.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | PROGRAMS | RESOURCES | OUTFILE
  !error "makensis needs -DVERSION, -DPROGRAMS, -DRESOURCES and -DOUTFILE"
!endif

!define PRODUCT "Qalvo Tally Connector"
!define PUBLISHER "Qalvo"
!define AGENT "qalvo_tally_agent.exe"
!define CLI "tally_connector.exe"
!define APP_KEY "QalvoTallyConnector"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_KEY}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The Start Menu folder and its entries are the ones the status page names
; ("Start Menu › Qalvo › Uninstall", the log "also on the Start Menu").
!define MENU_FOLDER "$SMPROGRAMS\Qalvo"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${RESOURCES}\qalvo.ico"
!define MUI_UNICON "${RESOURCES}\qalvo.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${AGENT}"
!define MUI_FINISHPAGE_RUN_TEXT "$(start_now)"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The installer speaks Arabic where Windows does, English elsewhere.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Arabic"

LangString start_now ${LANG_ENGLISH} "Start ${PRODUCT} now"
LangString start_now ${LANG_ARABIC} "تشغيل ${PRODUCT} الآن"
LangString still_running ${LANG_ENGLISH} "The running ${PRODUCT} did not stop, so its programs cannot be replaced. Close it from its window (Stop) and run the installer again."
LangString still_running ${LANG_ARABIC} "لم يتوقف ${PRODUCT} العامل، لذلك لا يمكن استبدال برامجه. أوقفه من نافذته (إيقاف) ثم شغّل برنامج التثبيت مرة أخرى."

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Stops this user's running agent through the program given, waiting until
; it has ended, then ends the windows still open on it, so that every
; program file can be replaced or removed. Nothing is lost: the agent saves
; every decision as it makes it, and a window holds no data of its own.
!macro STOP_RUNNING AGENT_PATH
  ; The agent is a program without a console: started directly, it writes
  ; what it says to agent.log.
  ExecWait '"${AGENT_PATH}" --stop' $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "$(still_running)" /SD IDOK
    Abort
  ${EndIf}
  nsExec::ExecToLog 'taskkill /F /IM "${AGENT}"'
  Pop $0
!macroend

Section "Install"
  ; The new agent stops the old one: it reads the same settings, so it asks
  ; on the port the running one listens on, and it knows --stop whatever the
  ; installed version knew.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${PROGRAMS}\${AGENT}"
  !insertmacro STOP_RUNNING "$PLUGINSDIR\${AGENT}"

  SetOutPath "$INSTDIR"
  File "${PROGRAMS}\${AGENT}"
  File "${PROGRAMS}\${CLI}"
  SetOutPath "$INSTDIR\resources"
  File "${RESOURCES}\parties.json"
  File "${RESOURCES}\items.json"
  File "${RESOURCES}\qalvo.ico"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\${AGENT}" "" "$INSTDIR\${AGENT}" 0
  CreateShortCut "${MENU_FOLDER}\View Log.lnk" "$APPDATA\Qalvo\TallyAgent\agent.log"
  CreateShortCut "${MENU_FOLDER}\Uninstall.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKCU "${RUN_KEY}" "${APP_KEY}" '"$INSTDIR\${AGENT}" --startup'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${AGENT},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; Installed silently (by an administrator's script, or an upgrade), the
  ; agent starts as it would at logon; otherwise the finish page offers it.
  IfSilent 0 +2
    Exec '"$INSTDIR\${AGENT}" --startup'
SectionEnd

Section "Uninstall"
  !insertmacro STOP_RUNNING "$INSTDIR\${AGENT}"
  Delete "$INSTDIR\${AGENT}"
  Delete "$INSTDIR\${CLI}"
  Delete "$INSTDIR\resources\parties.json"
  Delete "$INSTDIR\resources\items.json"
  Delete "$INSTDIR\resources\qalvo.ico"
  RMDir "$INSTDIR\resources"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"

  Delete "${MENU_FOLDER}\${PRODUCT}.lnk"
  Delete "${MENU_FOLDER}\View Log.lnk"
  Delete "${MENU_FOLDER}\Uninstall.lnk"
  RMDir "${MENU_FOLDER}"

  DeleteRegValue HKCU "${RUN_KEY}" "${APP_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
