# Claims per second on each claim store, one process and two racing: SQLite,
# and PostgreSQL on a server the bench starts (tests/support/pg_cluster).
if(NOT TARGET vz_test_pg_cluster)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/tests/support)
endif()
add_executable(vz_bench_claim ${CMAKE_CURRENT_LIST_DIR}/claim_bench.cpp)
target_link_libraries(vz_bench_claim PRIVATE vz_station vz_test_pg_cluster)
