# The demo: lmstamp's story on a fresh copy of the sample collection, one step a
# line at the end of this file. Needs only CMake and the built tool:
#   cmake -DLMSTAMP=path/to/lmstamp -DEXAMPLES=examples -DDEMO_DIR=build/demo -P demo.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable LMSTAMP EXAMPLES DEMO_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "demo.cmake: give -D${variable}=...")
  endif()
  get_filename_component(${variable} "${${variable}}" ABSOLUTE)
endforeach()

file(REMOVE_RECURSE ${DEMO_DIR})
file(COPY ${EXAMPLES}/ DESTINATION ${DEMO_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                "lmstamp keeps the day of each text file's last change in a tag on its first line."
                "Here it works on a fresh copy of the sample collection, in ${DEMO_DIR}:")

# One step: a line with the command and what it shows, then all the tool prints,
# its standard output before its standard error as on a terminal, also where the
# demo's output goes to a pipe. A status among those given (say 1 from --check:
# some file needs a stamp) is part of the story; any other ends the demo.
function(step statuses intro)
  string(JOIN " " command lmstamp ${ARGN})
  string(LENGTH "${command}" width)
  math(EXPR padding "26 - ${width}")
  set(pad "")
  if(padding GREATER 0)
    string(REPEAT " " ${padding} pad)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "$ ${command}${pad}# ${intro}")
  execute_process(COMMAND ${LMSTAMP} ${ARGN} WORKING_DIRECTORY ${DEMO_DIR} RESULT_VARIABLE status
                  OUTPUT_FILE ${DEMO_DIR}.out ERROR_FILE ${DEMO_DIR}.err)
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${DEMO_DIR}.out ${DEMO_DIR}.err)
  file(REMOVE ${DEMO_DIR}.out ${DEMO_DIR}.err)
  if(NOT status IN_LIST statuses)
    message(FATAL_ERROR "The demo stops: '${command}' ended with status ${status}")
  endif()
endfunction()

step(0 "a copy has no file times of its own: each tagged file gets back the day its tag names" --restore-times)
step("0;1" "changes nothing, lists the files that need a stamp (status 1: some do)" --check)
step("0;1" "changes nothing either: shows as a diff what a stamp would change (patch -p1 applies it)" --diff)
step(0 "the classic run, without arguments: it reports every step it takes and stamps one file")
step(0 "each classic run stamps the next file; --all stamps all the rest at once" --all)
step(0 "changes nothing: all are up to date now (status 0)" --check)
