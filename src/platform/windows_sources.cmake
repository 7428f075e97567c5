# The Windows backends of src/platform, included by its CMakeLists.txt.
set(FERNWICK_PLATFORM_WINDOWS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/crypto_bcrypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client_winhttp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_files_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_inspect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_text.cpp)
set(FERNWICK_PLATFORM_WINDOWS_LIBS winhttp bcrypt advapi32 version psapi user32 shell32)
