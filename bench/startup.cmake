# Start-up time to the first window, measured as an X client (under Xvfb).
find_package(X11)
if(X11_FOUND)
  add_executable(vz_window_watch ${CMAKE_CURRENT_LIST_DIR}/window_watch.cpp)
  target_link_libraries(vz_window_watch PRIVATE X11::X11)
endif()
