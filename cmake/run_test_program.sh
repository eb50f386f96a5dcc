#!/bin/sh
# run_test_program.sh PROGRAM ARGS...: CTest's way of running a GoogleTest program. A program
# that ends with status 0 before its cases have all run (a case that calls exit(0), or code under
# test that does) would otherwise count as passed, though the rest of its share never ran.
# The program's main (cmake/test_main.cc) removes the file named by TEST_PREMATURE_EXIT_FILE
# once its cases have all run, and keeps the name from the child processes its tests start; the
# file is made here first, so that an exit before the cases start is caught too.
marker="${TMPDIR:-/tmp}/qv-test-running.$$"
: >"$marker" || exit 1
TEST_PREMATURE_EXIT_FILE=$marker "$@"
status=$?
if [ -e "$marker" ]; then
  rm -f "$marker"
  if [ "$status" -eq 0 ]; then
    echo "$1 ended with status 0 before its test cases had all run (exit called in a test?)" >&2
    exit 1
  fi
fi
# Killed by a signal: end by the same signal, so that CTest names it as for the program itself.
if [ "$status" -gt 128 ]; then
  kill -"$((status - 128))" $$
fi
exit "$status"
