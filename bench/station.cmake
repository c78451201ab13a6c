# A station: from a modem attached to its run's first command, and the CPU
# of 16 empty slots.
if(TARGET vz_cli AND TARGET vz_sim)
  add_executable(vz_bench_station ${CMAKE_CURRENT_LIST_DIR}/station_bench.cpp)
  target_link_libraries(vz_bench_station PRIVATE vz_cli vz_station vz_sim util)
endif()
