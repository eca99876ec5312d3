@echo off
rem Converts every bitmap of the current folder to NAME.pal and NAME.raw with
rem tavikone.exe (as cmd finds it: the current folder, then the PATH).
rem convert.log gets the plain rows of each run (TERM=dumb) and a line
rem naming each bitmap that failed, with its status. The break (Ctrl-C,
rem status 255) stops the loop, which then ends with 255 too. No run waits
rem for a key: standard input is nul.
rem The console takes code page 65001 for the loop, so that cmd writes the
rem names in UTF-8 as the program writes its rows; the old one comes back.
setlocal DisableDelayedExpansion
set TERM=dumb
set stopped=
set codepage=0
for /f "tokens=2 delims=:." %%c in ('chcp') do set /a codepage=%%c
chcp 65001 >nul 2>&1
rem cmd's *.bmp also matches names whose short 8.3 name ends in .BMP, such
rem as z.bmp~ or z.bmpx, whose outputs would be z.pal and z.raw, those of
rem z.bmp: only a name whose extension is .bmp (any case) is converted.
for %%f in (*.bmp) do (
    set "name=%%f"
    set bitmap=
    if /i "%%~xf"==".bmp" set bitmap=1
    if defined bitmap if not defined stopped tavikone.exe "%%f" "%%~nf.pal" "%%~nf.raw" <nul >>convert.log
    if defined bitmap call :check
)
if %codepage% gtr 0 chcp %codepage% >nul
if defined stopped exit /b 255
exit /b 0

:check
rem The status of the run just made: 0 goes on, 255 stops the loop, any
rem other is logged with the name.
set status=%errorlevel%
if defined stopped exit /b 0
if %status% equ 0 exit /b 0
if %status% equ 255 set stopped=1& exit /b 0
setlocal EnableDelayedExpansion
echo failed (!status!): !name!>>convert.log
exit /b 0
