# The transfer engine's sources. They build into the file-transfer plug-in and
# its test library (ft_session/CMakeLists.txt), beside the session objects
# they are called from and call back into.
set(FT_ENGINE_SOURCES
)
list(TRANSFORM FT_ENGINE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
