# cmake -DHEADER=h -DSOURCE_DIR=s -DBUILD_DIR=b -DTARGET=t -P LayerProbe.cmake
#
# One layer probe: the header has to exist in the source tree, and building the probe, which
# links a library that does not give that header, has to stop at its include. Without the first
# check a renamed or deleted header would pass as well, since it gives the same compiler error.
foreach(var HEADER SOURCE_DIR BUILD_DIR TARGET)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "LayerProbe.cmake: ${var} is not set")
    endif()
endforeach()

set(found "")
foreach(module common backend-library wireguard-engine linux-cli)
    file(GLOB_RECURSE matches "${SOURCE_DIR}/${module}/*/${HEADER}" "${SOURCE_DIR}/${module}/${HEADER}")
    list(APPEND found ${matches})
endforeach()
if(NOT found)
    message(FATAL_ERROR "The probed header ${HEADER} is not in the source tree: "
        "the probe would pass for a header that is gone.")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "." "\\." pattern "${HEADER}")
if(status EQUAL 0)
    message(FATAL_ERROR "${TARGET} built: ${HEADER} is within its reach.")
endif()
if(NOT output MATCHES "${pattern}: No such file|'${pattern}' file not found")
    message(FATAL_ERROR "${TARGET} failed for another reason than ${HEADER}:\n${output}")
endif()
message(STATUS "${TARGET}: ${HEADER} (${found}) is out of reach, as it should be")
