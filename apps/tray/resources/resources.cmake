# The Windows resources of fernwick-tray (icon, version block, manifest).
# apps/tray/CMakeLists.txt includes this on WIN32 after defining the target.
enable_language(RC)
set(_fernwick_tray_rc ${CMAKE_CURRENT_LIST_DIR}/fernwick-tray.rc)
target_sources(fernwick-tray PRIVATE ${_fernwick_tray_rc})
set_source_files_properties(${_fernwick_tray_rc} PROPERTIES
  # windres finds the icon and manifest through the include path.
  COMPILE_OPTIONS "-I${CMAKE_CURRENT_LIST_DIR}"
  OBJECT_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/tray-ok.ico;${CMAKE_CURRENT_LIST_DIR}/fernwick-tray.manifest")
