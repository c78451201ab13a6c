# A station: from a modem attached to its run's first command, the CPU of 16
# empty slots, and 8 slots on a disk that stalls (the records' failing-calls
# interposer, linked in, holds the syncs of runs.jsonl).
if(TARGET vz_cli AND TARGET vz_sim)
  add_executable(vz_bench_station ${CMAKE_CURRENT_LIST_DIR}/station_bench.cpp
                 ${CMAKE_SOURCE_DIR}/tests/records/failing_calls.h ${CMAKE_SOURCE_DIR}/tests/records/failing_calls.cpp)
  target_link_libraries(vz_bench_station PRIVATE vz_cli vz_station vz_sim util ${CMAKE_DL_LIBS})
endif()
