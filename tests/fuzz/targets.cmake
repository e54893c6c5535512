# libFuzzer targets (clang only; tests/fuzz/run.sh builds them in a tree of
# their own): tests/fuzz/*.cpp, each one program in fuzz/. The libraries they
# link are built instrumented too (the top CMakeLists.txt); the harness adds
# libFuzzer's own driver.
file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
foreach(f ${fuzzers})
  get_filename_component(n ${f} NAME_WE)
  add_executable(fuzz_${n} ${f})
  target_compile_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${n} PRIVATE tamsorin_lib)
  set_target_properties(fuzz_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
