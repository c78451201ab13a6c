# --history and --stats of the built command-line program over 100,000
# run records.
if(TARGET vavavediza-cli)
  add_executable(vz_bench_history ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
  target_link_libraries(vz_bench_history PRIVATE vz_records)
  target_compile_definitions(vz_bench_history PRIVATE VZ_CLI_PROGRAM="$<TARGET_FILE:vavavediza-cli>")
  add_dependencies(vz_bench_history vavavediza-cli)
endif()
