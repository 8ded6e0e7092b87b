# Run by CPack on the staged files, before the package is built: the
# programs lose what a stripped Debian binary does not carry (the symbols,
# and the compiler's .comment and .note sections that a plain strip keeps),
# as dh_strip leaves them.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_VELLUMIX_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
    ${program} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${program}")
  endif()
endforeach()
