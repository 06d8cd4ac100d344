# Builds the Windows release archive from built executables:
#
#   cmake -DVERSION=0.1.0 -DBRIDGE=orvelbridge.exe -DMONITOR=uecp-monitor.exe
#         -DREADME=README-windows.txt -DOUT_DIR=dir [-DSTRIP=strip] -P make_zip.cmake
#
# Gives OUT_DIR/orvelbridge-<version>-win64.zip holding one folder of that
# name with the two executables (stripped when STRIP is given) and the
# README. The folder is staged afresh, so nothing from an earlier build
# slips in.
foreach(var VERSION BRIDGE MONITOR README OUT_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make_zip.cmake: ${var} is not set")
  endif()
endforeach()
foreach(file ${BRIDGE} ${MONITOR} ${README})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "make_zip.cmake: ${file} does not exist (build it first)")
  endif()
endforeach()

set(name orvelbridge-${VERSION}-win64)
set(stage ${OUT_DIR}/${name}.stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${name})
file(COPY_FILE ${BRIDGE} ${stage}/${name}/orvelbridge.exe)
file(COPY_FILE ${MONITOR} ${stage}/${name}/uecp-monitor.exe)
file(COPY_FILE ${README} ${stage}/${name}/README-windows.txt)
if(STRIP)
  foreach(exe orvelbridge.exe uecp-monitor.exe)
    execute_process(COMMAND ${STRIP} --strip-unneeded ${stage}/${name}/${exe} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "make_zip.cmake: ${STRIP} failed on ${exe}")
    endif()
  endforeach()
endif()

file(REMOVE ${OUT_DIR}/${name}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT_DIR}/${name}.zip --format=zip ${name}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${stage})
if(failed)
  message(FATAL_ERROR "make_zip.cmake: the archive ${OUT_DIR}/${name}.zip could not be written")
endif()
message(STATUS "Wrote ${OUT_DIR}/${name}.zip")
