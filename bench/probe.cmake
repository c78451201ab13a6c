# How long the baud probe takes to find a simulated modem.
if(TARGET vz_sim)
  add_executable(vz_bench_probe ${CMAKE_CURRENT_LIST_DIR}/probe_bench.cpp)
  target_link_libraries(vz_bench_probe PRIVATE vz_link vz_sim)

  # How long the idle program takes to find the next modem at another rate.
  add_executable(vz_bench_next_modem ${CMAKE_CURRENT_LIST_DIR}/next_modem_bench.cpp)
  target_link_libraries(vz_bench_next_modem PRIVATE vz_provisioning vz_sim)
endif()
