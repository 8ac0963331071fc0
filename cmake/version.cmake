# The one version text of a build, printed by every program for -v/-V.
set(ORVANE_PRODUCT "Orvane")
set(ORVANE_RELEASE "1.0")
set(ORVANE_SP "0")
set(ORVANE_FIX "0")
set(ORVANE_PLATFORM "Linux_x86_64")
set(ORVANE_FDSETSIZE 16384)
set(ORVANE_BUILD_NUMBER 1)
set(ORVANE_EVENT "epoll")
string(TIMESTAMP ORVANE_BUILD_DATE "%Y/%m/%d" UTC)
set(ORVANE_VERSION_TEXT
    "${ORVANE_PRODUCT} ${ORVANE_RELEASE} SP${ORVANE_SP} Fix${ORVANE_FIX} ${ORVANE_PLATFORM} FD${ORVANE_FDSETSIZE} B${ORVANE_BUILD_NUMBER} ${ORVANE_EVENT} ${ORVANE_BUILD_DATE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ovversion_build.h.in
               ${CMAKE_BINARY_DIR}/generated/ovversion_build.h @ONLY)
