# The demo: lmstamp's story on a fresh copy of the sample collection, one step a
# line at the end of this file, then -r on a small tree and --git in a repository it
# makes (left out, saying so, without git). Needs only CMake and the built tool:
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
  if(padding LESS 2)
    set(padding 2)  # a long command: the comment two spaces after it
  endif()
  string(REPEAT " " ${padding} pad)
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

# A small tree of the collection's files: stamped ones, and two fresh copies of
# files without a tag, a directory down.
file(MAKE_DIRECTORY ${DEMO_DIR}/tree/SRC ${DEMO_DIR}/tree/DOCS)
file(COPY ${DEMO_DIR}/RUN.BAT DESTINATION ${DEMO_DIR}/tree)
file(COPY ${DEMO_DIR}/HELLO.C ${DEMO_DIR}/HELLO.H ${EXAMPLES}/MAKEFILE DESTINATION ${DEMO_DIR}/tree/SRC)
file(COPY ${EXAMPLES}/README.TXT DESTINATION ${DEMO_DIR}/tree/DOCS)
step(0 "-r walks a tree made here, depth first; --all stamps the two copies in it that lack a tag"
     --all -r tree)

# A git repository of stamped files, touched afterwards as a fresh clone's files are:
# each has the time of the checkout, not of its last change.
find_program(GIT git)
if(NOT GIT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "(git is not installed: the steps with --git are left out)")
  return()
endif()
file(MAKE_DIRECTORY ${DEMO_DIR}/repo)
file(COPY ${DEMO_DIR}/HELLO.C ${DEMO_DIR}/HELLO.H ${DEMO_DIR}/RUN.BAT DESTINATION ${DEMO_DIR}/repo)
# The repository named outright: the demo lies inside the clone of lmstamp, whose
# repository git would find and change were this one not there.
set(git_settings -c user.name=lmstamp-demo -c user.email=demo@example.invalid -c commit.gpgsign=false
    -c core.hooksPath=/dev/null -c init.defaultBranch=main
    --git-dir=${DEMO_DIR}/repo/.git --work-tree=${DEMO_DIR}/repo)
foreach(git_step "init;-q" "add;-A" "commit;-q;-m;The stamped files")
  execute_process(COMMAND ${GIT} ${git_settings} ${git_step} WORKING_DIRECTORY ${DEMO_DIR}/repo
                  RESULT_VARIABLE git_status OUTPUT_VARIABLE git_said ERROR_VARIABLE git_said)
  if(NOT git_status EQUAL 0)
    string(STRIP "${git_said}" git_said)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                    "(git could not make the repository, so the steps with --git are left out: ${git_said})")
    return()
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E touch HELLO.C HELLO.H RUN.BAT WORKING_DIRECTORY ${DEMO_DIR}/repo)
step("0;1" "a git repository made here, its files with the time of a checkout: by that time each tag is out of date (status 1)"
     --check -r repo)
step(0 "--git takes the dates from the repository: the tag of a file that is clean stands (status 0)"
     --check --git -r repo)
