# One short, bounded run of a libFuzzer target (cmake -P, called by CTest).
#
#   -DFUZZER=<program> -DWORK=<dir> [-DSEEDS=<dir>] [-DARGS="<options>"]
#
# libFuzzer writes the inputs it finds into the first directory it is given,
# so that one is a fresh directory in the build tree; the committed seeds
# come second and are only read.  Each run starts from the seeds alone.
separate_arguments(ARGS UNIX_COMMAND "${ARGS}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${FUZZER}" ${ARGS} "${WORK}" ${SEEDS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${rc}")
endif()
