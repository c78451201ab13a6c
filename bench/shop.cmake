# The shop's page watched: a station of 16 simulated modems unwatched, then
# with 100 clients on /events (the built program and simulator, as a user
# runs them).
if(TARGET vavavediza-cli AND TARGET vavavediza-sim)
  add_executable(vz_bench_shop ${CMAKE_CURRENT_LIST_DIR}/shop_bench.cpp)
  target_include_directories(vz_bench_shop PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(vz_bench_shop PRIVATE
    VZ_CLI_PROGRAM="$<TARGET_FILE:vavavediza-cli>"
    VZ_SIM_PROGRAM="$<TARGET_FILE:vavavediza-sim>")
  add_dependencies(vz_bench_shop vavavediza-cli vavavediza-sim)
endif()
