# bench_frame: the picture operations beside the standard picture library of
# the field, which is linked into this benchmark only. Beside the frame room it
# needs video-out's picture road alone.
if(TARGET bench_frame)
  find_library(TAMSORIN_LIBYUV yuv REQUIRED)
  find_path(TAMSORIN_LIBYUV_INCLUDE libyuv.h REQUIRED)
  set_property(TARGET bench_frame PROPERTY LINK_LIBRARIES tamsorin_frame tamsorin_video benchmark::benchmark ${TAMSORIN_LIBYUV})
  target_include_directories(bench_frame PRIVATE ${TAMSORIN_LIBYUV_INCLUDE})
endif()

# bench_video: the whole video road, from the test phone through the running
# program to the test camera; it needs the test phone and the test camera.
if(TARGET bench_video)
  if(TARGET tamsorin_testphone AND TARGET fakecam)
    target_link_libraries(bench_video PRIVATE tamsorin_testphone tamsorin_testsupport softcam_core)
    target_include_directories(bench_video PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    add_dependencies(bench_video tamsorin fakecam)
    target_compile_definitions(bench_video PRIVATE
      TAMSORIN_FAKECAM_LIB="${CMAKE_BINARY_DIR}/tests/softcam/softcam.so")
  else()
    set_target_properties(bench_video PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()

# bench_transfer: runs the built program as a child (build/tamsorin).
if(TARGET bench_transfer)
  add_dependencies(bench_transfer tamsorin)
endif()
