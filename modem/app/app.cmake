# The modem program: its main window and monitor (tv_app), on top of the sound units, the
# dialogs, the About window, the status table and the filter window, and the program
# tessavim itself.
add_library(tv_app STATIC ${CMAKE_CURRENT_LIST_DIR}/kv_main.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/kv_monitor.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/kv_waterfall.cpp)
target_include_directories(tv_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tv_app PUBLIC tv_dialogs tv_about tv_status tv_filterwin tv_soundout
                      tv_sound tv_shell tv_ptt tv_host tv_rgbrad tv_dsp tv_ax25 tv_settings
                      Qt6::Widgets Qt6::Network PkgConfig::ALSA)
target_link_libraries(tv_app PRIVATE tv_warnings)
set_target_properties(tv_app PROPERTIES AUTOMOC ON)

add_executable(tessavim ${CMAKE_CURRENT_LIST_DIR}/tessavim.cpp)
target_link_libraries(tessavim PRIVATE tv_app tv_warnings)
