# Cross build for Windows: what needs nothing but the Windows API. These are the launchers,
# the common pieces without third-party libraries (errors, operating-system lookups) and the
# user32 implementation of the host's platform layer with the portable code above it, each with
# its tests, which run under wine.

add_subdirectory(launcher)

add_library(common_os STATIC
  ${CMAKE_SOURCE_DIR}/common/core/error.cpp
  ${CMAKE_SOURCE_DIR}/common/os/os_utf8.cpp
  ${CMAKE_SOURCE_DIR}/common/os/os_windows.cpp
  ${CMAKE_SOURCE_DIR}/common/os/os_net.cpp
  ${CMAKE_SOURCE_DIR}/common/core/text.cpp)
target_include_directories(common_os PUBLIC ${CMAKE_SOURCE_DIR})
# SHGetKnownFolderPath, CoTaskMemFree, the FOLDERID_ values; getaddrinfo and setsockopt
target_link_libraries(common_os PRIVATE shell32 ole32 uuid ws2_32)

set(VELORAN_USER32_SOURCES
  host/platform/platform_win32.cpp host/platform/platform.cpp
  host/desktop/displays.cpp host/desktop/windows.cpp host/desktop/capture.cpp host/desktop/input.cpp
  host/desktop/consent_box.cpp host/desktop/clipboard.cpp)
foreach(src ${VELORAN_USER32_SOURCES})
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${src})
    message(FATAL_ERROR "A source of the user32 layer is missing: ${src}")
  endif()
endforeach()
list(TRANSFORM VELORAN_USER32_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
add_library(veloran_user32 STATIC ${VELORAN_USER32_SOURCES})
target_include_directories(veloran_user32 PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(veloran_user32 PUBLIC UNICODE _UNICODE)
target_link_libraries(veloran_user32 PUBLIC common_os user32)

add_subdirectory(tests/windows)
