@echo off
rem Leaves a note where the demo finds it, then lists the folder it runs in.
set note=%TEMP%\quillbox-hello.log
echo Hello from setup.bat, run by the Quillbox stub. > "%note%"
echo Arguments: %* >> "%note%"
echo Folder: %CD% >> "%note%"
dir /b >> "%note%"
