# Source lists of the user-space edition. Every folder's .cpp files are
# taken, so adding a file to a folder needs no edit here.
file(GLOB KELVANE_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/store/*.cpp
  ${PROJECT_SOURCE_DIR}/subscription/*.cpp
  ${PROJECT_SOURCE_DIR}/device/*.cpp
  ${PROJECT_SOURCE_DIR}/module/*.cpp)
file(GLOB KELVANE_PLATFORM_USER_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/platform/user/*.cpp)
