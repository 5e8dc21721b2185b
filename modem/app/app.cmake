# The modem program: its main window, sound input, main loop and monitor (tv_app), and the
# program tessavim itself.
set(TV_APP_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kv_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kv_mainloop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kv_message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kv_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kv_soundin.cpp)
if(TARGET tv_app)
  target_sources(tv_app PRIVATE ${TV_APP_SOURCES})
else()
  add_library(tv_app STATIC ${TV_APP_SOURCES})
  target_include_directories(tv_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
target_link_libraries(tv_app PUBLIC tv_shell tv_ptt tv_host tv_rgbrad tv_dsp tv_ax25 tv_settings
                      Qt6::Widgets Qt6::Network PkgConfig::ALSA)
target_link_libraries(tv_app PRIVATE tv_warnings)

add_executable(tessavim ${CMAKE_CURRENT_LIST_DIR}/tessavim.cpp)
target_link_libraries(tessavim PRIVATE tv_app tv_warnings)
