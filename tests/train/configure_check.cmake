# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<folder> [-DGENERATOR=<name>] -P configure_check.cmake
# Configures the tree with LibTorch hidden: with TONEWELL_BUILD_TRAIN ON the
# configure must stop with the message that names the package and the option;
# with the option OFF it must succeed without the training unit.
if(NOT SOURCE_DIR OR NOT WORK_DIR)
  message(FATAL_ERROR "configure_check: SOURCE_DIR and WORK_DIR are required")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

if(NOT GENERATOR)
  set(GENERATOR "Unix Makefiles")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${SOURCE_DIR} -B ${WORK_DIR}/on -DCMAKE_DISABLE_FIND_PACKAGE_Torch=ON
          -DTONEWELL_BUILD_TESTS=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "configure succeeded without LibTorch although TONEWELL_BUILD_TRAIN is ON")
endif()
foreach(part "TONEWELL_BUILD_TRAIN is ON but LibTorch was not found" "libtorch-dev" "-DTONEWELL_BUILD_TRAIN=OFF")
  string(FIND "${err}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the configure error does not say '${part}':\n${err}")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${SOURCE_DIR} -B ${WORK_DIR}/off -DCMAKE_DISABLE_FIND_PACKAGE_Torch=ON
          -DTONEWELL_BUILD_TESTS=OFF -DTONEWELL_BUILD_TRAIN=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without LibTorch and TONEWELL_BUILD_TRAIN OFF failed:\n${err}")
endif()
set(targets "")
foreach(build_file Makefile build.ninja)
  if(EXISTS ${WORK_DIR}/off/${build_file})
    file(STRINGS ${WORK_DIR}/off/${build_file} found REGEX "tonewell_train")
    list(APPEND targets ${found})
  endif()
endforeach()
string(FIND "${out}" "the training unit is built" announced)
if(targets OR NOT announced LESS 0)
  message(FATAL_ERROR "TONEWELL_BUILD_TRAIN OFF still defines the training unit")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "a missing LibTorch is reported at configure time")
