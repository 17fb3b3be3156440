# Embeds files of resources/ into a generated C++ source, so the program carries its
# build configuration and text table without files beside the executable.
#
# varnel_embed_resources(<target> <name> <file> [<name> <file> ...])
# Each resource is then found by name through FindResource() (core/Resources.h).
set(VARNEL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed.cmake")

function(varnel_embed_resources target)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
  set(pairs)
  set(inputs)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args rname rfile)
    get_filename_component(rfile "${rfile}" ABSOLUTE)
    list(APPEND inputs "${rfile}")
    list(APPEND pairs "${rname}=${rfile}")
  endwhile()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(OUTPUT "${gen}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${gen}" "-DPAIRS=${pairs_arg}" -P "${VARNEL_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${VARNEL_EMBED_SCRIPT}"
    COMMENT "Embedding resources for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${gen}")
endfunction()
