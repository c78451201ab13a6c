# Claims per second on the SQLite claim store, one process and two racing.
add_executable(vz_bench_claim ${CMAKE_CURRENT_LIST_DIR}/claim_bench.cpp)
target_link_libraries(vz_bench_claim PRIVATE vz_station)
