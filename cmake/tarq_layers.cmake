# tarq_expose(<target> <folder> [PRIVATE]): the target, and (unless PRIVATE)
# every target that links it, includes headers as "<folder>/...". Each folder
# is reached through an include directory of its own that holds one link to
# it, so a folder comes only with the targets that link its library: a header
# included the wrong way, from a folder the target does not link, is not found.
function(tarq_expose target folder)
  cmake_parse_arguments(E "PRIVATE" "" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${folder}" tag)
  set(root ${PROJECT_BINARY_DIR}/include_layers/${tag})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  elseif(E_PRIVATE)
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
