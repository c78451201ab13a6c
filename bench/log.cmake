# Cost of one log append at 1,000 and at 100,000 lines.
if(VZ_WITH_QT)
  add_executable(vz_bench_log ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
  target_link_libraries(vz_bench_log PRIVATE vz_app_ui)
endif()
