# tonewell_require_torch(): finds LibTorch through its CMake package (Debian's
# libtorch-dev installs it under the multiarch cmake folder) and stops the
# configure with a clear message when it is not there. Called only when
# TONEWELL_BUILD_TRAIN is ON.
macro(tonewell_require_torch)
  if(NOT TARGET torch)
    find_package(Torch QUIET CONFIG)
    if(NOT Torch_FOUND OR NOT TARGET torch)
      message(FATAL_ERROR
        "TONEWELL_BUILD_TRAIN is ON but LibTorch was not found. Install it with "
        "scripts/install-deps (Debian package libtorch-dev), point Torch_DIR at "
        "its CMake package folder, or configure with -DTONEWELL_BUILD_TRAIN=OFF "
        "to leave the training unit out.")
    endif()
    message(STATUS "LibTorch ${Torch_VERSION}: the training unit is built")
  endif()
endmacro()
