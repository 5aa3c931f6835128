@REM +++Date last modified: 02-Feb-1996

@ECHO OFF
HELLO.EXE
