# bench_frame: the picture operations beside the standard picture library of
# the field, which is linked into this benchmark only. The benchmark needs the
# frame room alone, so it does not wait for the rest of the program to build.
if(TARGET bench_frame)
  find_library(TAMSORIN_LIBYUV yuv REQUIRED)
  find_path(TAMSORIN_LIBYUV_INCLUDE libyuv.h REQUIRED)
  set_property(TARGET bench_frame PROPERTY LINK_LIBRARIES tamsorin_frame benchmark::benchmark ${TAMSORIN_LIBYUV})
  target_include_directories(bench_frame PRIVATE ${TAMSORIN_LIBYUV_INCLUDE})
endif()
