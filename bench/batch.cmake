# Many simulated modems provisioned at once through the command-line
# program's own code, against one modem alone.
if(TARGET vz_cli AND TARGET vavavediza-sim)
  add_executable(vz_bench_batch ${CMAKE_CURRENT_LIST_DIR}/batch_bench.cpp)
  target_link_libraries(vz_bench_batch PRIVATE vz_cli)
  target_compile_definitions(vz_bench_batch PRIVATE VZ_SIM_PROGRAM="$<TARGET_FILE:vavavediza-sim>")
  add_dependencies(vz_bench_batch vavavediza-sim)
endif()
