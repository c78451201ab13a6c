# The records' chain: an append to a long runs.jsonl, and --verify-records
# over all of it.
add_executable(vz_bench_chain ${CMAKE_CURRENT_LIST_DIR}/chain_bench.cpp)
target_link_libraries(vz_bench_chain PRIVATE vz_records)
