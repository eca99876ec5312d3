@echo off
rem Converts every bitmap of the current folder to NAME.pal and NAME.raw.
rem convert.log gets the plain rows of each run and a line naming each file
rem that failed, with its status; the break (Ctrl-C, status 255) stops the
rem loop. No run waits for a key: standard input is nul.
setlocal DisableDelayedExpansion
set TERM=dumb
for %%f in (*.bmp) do (
    set "name=%%f"
    tavikone.exe "%%f" "%%~nf.pal" "%%~nf.raw" <nul >>convert.log
    call :failed || exit /b 255
)
exit /b 0

:failed
rem The status of the run just made: 0 goes on, 255 stops, any other is logged.
set status=%errorlevel%
if %status% equ 0 exit /b 0
if %status% equ 255 exit /b 1
setlocal EnableDelayedExpansion
echo failed (!status!): !name!>>convert.log
exit /b 0
