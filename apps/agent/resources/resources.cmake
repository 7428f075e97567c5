# The Windows resources of fernwick-agent (icon, version block, manifest).
# apps/agent/CMakeLists.txt includes this on WIN32 after defining the target.
enable_language(RC)
set(_fernwick_agent_rc ${CMAKE_CURRENT_LIST_DIR}/fernwick-agent.rc)
target_sources(fernwick-agent PRIVATE ${_fernwick_agent_rc})
set_source_files_properties(${_fernwick_agent_rc} PROPERTIES
  # windres finds the icon and manifest through the include path.
  COMPILE_OPTIONS "-I${CMAKE_CURRENT_LIST_DIR}"
  OBJECT_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/fernwick.ico;${CMAKE_CURRENT_LIST_DIR}/fernwick-agent.manifest")
