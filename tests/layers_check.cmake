# cmake -DSOURCE_DIR=<tree> -DLAYERS=<layer;...> -P layers_check.cmake
#
# Holds every #include "tonewell/<layer>/..." of the tree against the layer
# table (bottom up; a layer includes only itself and the layers before it):
#   src/tonewell/<layer>/   its own layer or one below it;
#   tests/<layer>/          the same as the layer it tests (tests/train/, the
#                           training unit's tests, as ai_noise_analyzer);
#   apps/tonewell/, python/ any layer of the table;
#   apps/win_launcher/      nothing of the libraries.
# The training unit (src/tonewell/ai_noise_analyzer/train*, a target of its
# own) follows its layer's rule, and nothing outside it and its tests
# includes it. An include naming no layer of the table is a fault anywhere.
if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "layers_check: SOURCE_DIR and LAYERS are required")
endif()
set(faults "")
list(LENGTH LAYERS layer_count)
set(include_regex "^[ \t]*#[ \t]*include[ \t]*[\"<]tonewell/")
set(train_prefix "ai_noise_analyzer/train")

# check_files(<files> <highest allowed layer index> <training unit allowed> <what>)
function(check_files files highest train_allowed what)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "${include_regex}")
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]tonewell/([^\">]*).*$" "\\1" path "${line}")
      string(REGEX REPLACE "/.*$" "" target "${path}")
      list(FIND LAYERS "${target}" other)
      if(other LESS 0 OR other GREATER highest)
        string(APPEND faults "  ${rel}: '${line}' reaches '${target}', above or outside ${what}\n")
      elseif(NOT train_allowed AND path MATCHES "^${train_prefix}")
        string(APPEND faults "  ${rel}: '${line}' reaches the training unit, which nothing else includes\n")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

# Files of one layer folder (src/tonewell/<layer> or tests/<layer>), the
# training unit's apart.
function(check_layer_folder root layer)
  list(FIND LAYERS ${layer} own)
  file(GLOB_RECURSE files ${root}/${layer}/*.h ${root}/${layer}/*.hpp ${root}/${layer}/*.cpp)
  set(plain "")
  set(train "")
  foreach(f ${files})
    file(RELATIVE_PATH rel ${root} ${f})
    if(rel MATCHES "^${train_prefix}")
      list(APPEND train ${f})
    else()
      list(APPEND plain ${f})
    endif()
  endforeach()
  check_files("${plain}" ${own} FALSE "layer '${layer}'")
  check_files("${train}" ${own} TRUE "layer '${layer}'")
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

foreach(root src/tonewell tests)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/${root} ${SOURCE_DIR}/${root}/*)
  foreach(dir ${dirs})
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/${root}/${dir})
      continue()
    endif()
    list(FIND LAYERS ${dir} own)
    if(own GREATER_EQUAL 0)
      check_layer_folder(${SOURCE_DIR}/${root} ${dir})
    elseif(root STREQUAL "src/tonewell")
      string(APPEND faults "  src/tonewell/${dir}/ is not a layer of the table\n")
    elseif(dir STREQUAL "train")
      # The training unit's own test program: its layer's rule.
      list(FIND LAYERS ai_noise_analyzer own)
      file(GLOB_RECURSE files ${SOURCE_DIR}/${root}/${dir}/*.h ${SOURCE_DIR}/${root}/${dir}/*.cpp)
      check_files("${files}" ${own} TRUE "layer 'ai_noise_analyzer'")
    else()
      # tests/apps, tests/support, tests/reference: any layer, not the training unit.
      file(GLOB_RECURSE files ${SOURCE_DIR}/${root}/${dir}/*.h ${SOURCE_DIR}/${root}/${dir}/*.cpp)
      math(EXPR top "${layer_count} - 1")
      check_files("${files}" ${top} FALSE "the layer table")
    endif()
  endforeach()
endforeach()

math(EXPR top "${layer_count} - 1")
foreach(dir apps/tonewell python)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.hpp ${SOURCE_DIR}/${dir}/*.cpp)
  check_files("${files}" ${top} FALSE "the layer table")
endforeach()

file(GLOB_RECURSE launcher_files ${SOURCE_DIR}/apps/win_launcher/*)
foreach(f ${launcher_files})
  file(STRINGS ${f} lines REGEX "${include_regex}")
  if(lines)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    string(APPEND faults "  ${rel}: the launcher includes nothing of the libraries\n")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "layer table broken:\n${faults}")
endif()
message(STATUS "layer table holds")
