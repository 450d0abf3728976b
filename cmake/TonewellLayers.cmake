# The library layers, from the bottom up. A layer includes and links only
# itself and the layers before it in this list; tests/layers_check.cmake holds
# every include of the tree against the same table.
set(TONEWELL_LAYERS
    core dsp pdf plot utils ai_noise_analyzer logic filter_designer report_generator ui api)

# tonewell_add_layer(<layer> SOURCES <file>... [DEPENDS <layer>...] [PACKAGES <target>...])
# Defines the static library tonewell_<layer> from an explicit source list.
function(tonewell_add_layer layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PACKAGES" ${ARGN})
  list(FIND TONEWELL_LAYERS ${layer} own_index)
  if(own_index LESS 0)
    message(FATAL_ERROR "tonewell_add_layer: '${layer}' is not in TONEWELL_LAYERS")
  endif()
  foreach(dep ${ARG_DEPENDS})
    list(FIND TONEWELL_LAYERS ${dep} dep_index)
    if(dep_index LESS 0 OR NOT dep_index LESS own_index)
      message(FATAL_ERROR "layer '${layer}' may not link '${dep}': it is not below it")
    endif()
  endforeach()
  set(target tonewell_${layer})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TONEWELL_WARNINGS})
  list(TRANSFORM ARG_DEPENDS PREPEND tonewell_ OUTPUT_VARIABLE dep_targets)
  target_link_libraries(${target} PUBLIC ${dep_targets} ${ARG_PACKAGES})
  set_property(GLOBAL APPEND PROPERTY TONEWELL_LAYER_TARGETS ${target})
  # Absolute source paths per layer, for builds that compile them again (fuzz/).
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE abs_sources)
  set_property(GLOBAL PROPERTY TONEWELL_SOURCES_${layer} ${abs_sources})
endfunction()
