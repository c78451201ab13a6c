# Full runs of the main dialog against the in-process modem simulator.
if(VZ_WITH_QT AND TARGET vz_sim)
  add_executable(vz_bench_run ${CMAKE_CURRENT_LIST_DIR}/run_bench.cpp)
  target_link_libraries(vz_bench_run PRIVATE vz_app_ui vz_sim Qt6::Test)
endif()
