# One voice: standard error is written by support/report.cpp alone, and by the
# assertion report of support/check.cpp; no other source of the tool's rooms may
# write there, so that every line goes out quoted, whole and after standard
# output's pending lines. The top CMakeLists.txt calls the check on the sources;
# `cmake -DROOT=DIR -P cmake/one_voice.cmake` checks another tree.
function(lmstamp_check_one_voice root)
  set(allowed support/report.cpp support/check.cpp)
  set(patterns
      "(fprintf|vfprintf|fputs|fputc|putc|fwrite|fflush)[ \t]*\\(([ \t]*|.*[^A-Za-z0-9_\"-])stderr([^A-Za-z0-9_]|$)"
      "=[ \t]*stderr([^A-Za-z0-9_]|$)"
      "(^|[^A-Za-z0-9_])perror[ \t]*\\("
      "std::c(err|log)([^A-Za-z0-9_]|$)"
      "(^|[^A-Za-z0-9_])(write|writev|pwrite|dprintf|vdprintf)[ \t]*\\([ \t]*(2|STDERR_FILENO)[ \t]*,"
      "#[ \t]*include[ \t]*<(err|error)\\.h>")
  file(GLOB sources RELATIVE ${root} ${root}/support/*.cpp ${root}/support/*.h ${root}/fsport/*.cpp
       ${root}/fsport/*.h ${root}/updater/*.cpp ${root}/updater/*.h)
  foreach(source ${sources})
    list(FIND allowed ${source} at)
    if(NOT at EQUAL -1)
      continue()
    endif()
    foreach(pattern ${patterns})
      file(STRINGS ${root}/${source} found REGEX "${pattern}")
      if(found)
        message(FATAL_ERROR "${source} writes to standard error, which support/report alone does: ${found}")
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ROOT)
  lmstamp_check_one_voice(${ROOT})
endif()
