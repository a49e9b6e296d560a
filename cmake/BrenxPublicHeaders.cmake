# brenx_public_headers(TARGET [PREFIX dir] header...)
#
# Gives TARGET a public include folder of its own in the build tree,
# ${CMAKE_BINARY_DIR}/include/TARGET, that holds links to exactly the listed headers (paths
# relative to the calling folder), under PREFIX when one is given. Whoever links TARGET, directly
# or through a PUBLIC dependency, can include those headers and nothing else of the folder they
# live in: a header of a library that a consumer does not link fails to compile there, so the
# layers stay visible in the build instead of in the reviewers' memory.
#
# The links point at the sources, so an edit is seen at once; the folder is made again at every
# configure, so a header taken off the list disappears from it. The library's own sources keep
# finding their neighbours by the folder they are in.
function(brenx_public_headers target)
    cmake_parse_arguments(PARSE_ARGV 1 H "" "PREFIX" "")
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    set(dir ${root})
    if(H_PREFIX)
        set(dir ${root}/${H_PREFIX})
    endif()
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${dir})
    foreach(header IN LISTS H_UNPARSED_ARGUMENTS)
        set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
        if(NOT EXISTS ${source})
            message(FATAL_ERROR "brenx_public_headers(${target}): ${source} does not exist")
        endif()
        get_filename_component(name ${header} NAME)
        file(CREATE_LINK ${source} ${dir}/${name} SYMBOLIC)
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${root})
    else()
        target_include_directories(${target} PUBLIC ${root})
    endif()
endfunction()
