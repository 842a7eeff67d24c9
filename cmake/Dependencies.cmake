# Every outside library, found once for the whole tree. Only Debian packages (scripts/bootstrap).
set(CMAKE_AUTOMOC ON)
find_package(Threads REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network OpenGL OpenGLWidgets Test)
find_package(Qt6 QUIET COMPONENTS WebEngineWidgets WebChannel)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
qcoro_enable_coroutines()
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE IMPORTED_TARGET libqrencode)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(PORTAUDIO IMPORTED_TARGET portaudio-2.0)
# ALSA and JACK under PortAudio: the station routes their error printers into its own log.
pkg_check_modules(SOUND_LIBRARIES REQUIRED IMPORTED_TARGET alsa jack)
# The clip player: libmpv.
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
pkg_check_modules(FFMPEG IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
# The compositor: libobs on an X display of its own.
find_package(libobs REQUIRED)
find_package(X11 REQUIRED)
