# libFuzzer targets when the test tree is off (tests/fuzz/run.sh builds this
# way): tests/fuzz/*.cpp, each one program in fuzz/.
file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
foreach(f ${fuzzers})
  get_filename_component(n ${f} NAME_WE)
  add_executable(fuzz_${n} ${f})
  target_compile_options(fuzz_${n} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${n} PRIVATE tamsorin_lib)
  set_target_properties(fuzz_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
