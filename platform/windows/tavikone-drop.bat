@echo off
rem The drop target: bitmaps dropped on this file arrive as its arguments,
rem and each becomes NAME.pal and NAME.raw beside it, through the
rem tavikone.exe that sits beside this file. Each screen shows in turn;
rem the runs wait for no key (standard input is nul), the window waits
rem for one at the end, below a line for each bitmap that failed.
setlocal DisableDelayedExpansion
set count=0
if "%~1"=="" echo Glissez une ou plusieurs images BMP sur ce fichier.
:next
if "%~1"=="" goto done
rem Only a name whose extension is .bmp (any case): a dropped z.bmpx or
rem z.bmp~ would make z.pal and z.raw, those of z.bmp.
if /i not "%~x1"==".bmp" goto other
"%~dp0tavikone.exe" "%~1" "%~dpn1.pal" "%~dpn1.raw" <nul
set status=%errorlevel%
if %status% neq 0 set /a count+=1
if %status% neq 0 set "failed%count%=Non converti (statut %status%) : %~1"
shift
goto next

:other
set /a count+=1
set "failed%count%=Non converti (pas un fichier .bmp) : %~1"
shift
goto next

:done
for /l %%n in (1,1,%count%) do call :show %%n
pause
rem A name with "&" and no blank arrives unquoted: Windows quotes only
rem names with blanks, so cmd would take what follows the "&" as a
rem command of its own once this file ends. exit ends cmd first.
exit

:show
setlocal EnableDelayedExpansion
echo !failed%1!
exit /b 0
