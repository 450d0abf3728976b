# The training unit: its own library, outside the ai_noise_analyzer layer's
# source list and outside tonewell_all, because it is the only code that links
# LibTorch. It builds on the layers below ai_noise_analyzer.
add_library(tonewell_train STATIC ${CMAKE_CURRENT_LIST_DIR}/train.cpp)
target_include_directories(tonewell_train PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tonewell_train PRIVATE ${TONEWELL_WARNINGS})
target_link_libraries(tonewell_train PUBLIC tonewell_core tonewell_dsp torch)
