# The Qt the whole project builds against, chosen at configure time with
# -DVESK_QT_MAJOR=5|6. Without a choice Qt 5 wins where it is installed, so
# that today's hosts keep getting the library they can load; a host cannot
# load a library on another Qt major into its process.
# Every target links the versionless Qt::Core / Qt::Network; QTextCodec
# (the GBK conversion) comes with ${VESK_QT_CODEC_LIBS}.
set(VESK_QT_MAJOR "" CACHE STRING "Qt major version to build against: 5 or 6 (empty: 5 if installed, else 6)")
if(NOT VESK_QT_MAJOR)
  find_package(Qt5 5.15 QUIET COMPONENTS Core Network)
  if(Qt5_FOUND)
    set(VESK_QT_MAJOR 5 CACHE STRING "" FORCE)
  else()
    set(VESK_QT_MAJOR 6 CACHE STRING "" FORCE)
  endif()
endif()

if(VESK_QT_MAJOR STREQUAL "5")
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network)
  set(VESK_QT_CODEC_LIBS)
elseif(VESK_QT_MAJOR STREQUAL "6")
  find_package(Qt6 6.2 REQUIRED COMPONENTS Core Network Core5Compat)
  set(VESK_QT_CODEC_LIBS Qt::Core5Compat)
else()
  message(FATAL_ERROR "VESK_QT_MAJOR must be 5 or 6, not \"${VESK_QT_MAJOR}\"")
endif()
message(STATUS "Building against Qt ${VESK_QT_MAJOR} (Qt::Core ${Qt${VESK_QT_MAJOR}Core_VERSION})")
