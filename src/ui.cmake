# The user interface: the theme, the decorative painters and components, the desktop window
# and tray, the application shell (QML module "Vant"), and the client executable `vant`.

set(VANT_ASSETS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../assets)

# Painters and the icon image: plain QPainter code, shared by the UI and the icon build step.
add_library(vant_paint STATIC
  widgets/painters.h widgets/painters.cpp
  widgets/tray_icon_image.h widgets/tray_icon_image.cpp)
target_include_directories(vant_paint PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vant_paint PUBLIC Qt6::Gui PRIVATE vant_warnings)

# The application icon, drawn at build time at every size into one .ico file.
add_executable(vant_make_icon widgets/icon_maker/make_tray_icon.cpp)
target_link_libraries(vant_make_icon PRIVATE vant_paint vant_warnings)
set(VANT_TRAY_ICON ${CMAKE_CURRENT_BINARY_DIR}/assets/tray_icon.ico)
add_custom_command(OUTPUT ${VANT_TRAY_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/assets
  COMMAND vant_make_icon ${VANT_TRAY_ICON}
  DEPENDS vant_make_icon
  COMMENT "Drawing tray_icon.ico")
add_custom_target(vant_tray_icon DEPENDS ${VANT_TRAY_ICON})

# Everything else of the UI area: theme, painted items, window and tray, the shell.
set(vant_ui_cpp
  theme/app_theme.h theme/app_theme.cpp
  theme/snack_bar_host.h theme/snack_bar_host.cpp
  theme/accessible_items.h theme/accessible_items.cpp
  widgets/painted_items.h widgets/painted_items.cpp
  shell/app_scope.h shell/app_scope.cpp
  shell/qml_engine.h shell/qml_engine.cpp
  shell/startup_trace.h shell/startup_trace.cpp)
set(vant_ui_qml
  theme/qml/SnackBarHost.qml
  theme/qml/AlertText.qml
  theme/qml/FocusRing.qml
  theme/qml/FocusMemory.qml
  theme/qml/focus_state.js
  theme/qml/StateLayer.qml
  theme/qml/VantButton.qml
  theme/qml/VantOutlinedButton.qml
  theme/qml/VantProgressRing.qml
  theme/qml/VantTabBar.qml
  theme/qml/VantTabButton.qml
  theme/qml/VantTextButton.qml
  theme/qml/VantTextField.qml
  theme/qml/VantTitleBar.qml
  widgets/qml/LiveBackground.qml
  widgets/qml/SectionTag.qml
  widgets/qml/VantBackdrop.qml
  widgets/qml/VantCard.qml
  widgets/qml/VantHexMark.qml
  widgets/qml/VantLogo.qml
  shell/qml/Main.qml
  shell/qml/RoutePlaceholder.qml
  shell/qml/RouteView.qml)
foreach(f IN LISTS vant_ui_qml)
  # One flat folder of QML files in the module: qrc:/qt/qml/Vant/<Name>.qml
  get_filename_component(name ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${name})
endforeach()

# Both QML modules of the client live under one output root, each in the folder its URI
# names (qml/Vant, qml/Vant/Screens), so that the tools (qmllint, qmlls) find one from the other.
set(QT_QML_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml)

# QML reads the controller, the router and the tunnel's enumerations (shell/app_scope.h) and
# the message-bar queue (theme/snack_bar_host.h) by their own types: their libraries hand
# their meta-type descriptions on.
qt_extract_metatypes(vant_utils)
qt_extract_metatypes(vant_services)
qt_extract_metatypes(vant_providers)
qt_extract_metatypes(vant_app)

qt_add_library(vant_ui STATIC)
qt_add_qml_module(vant_ui
  URI Vant
  VERSION 1.0
  RESOURCE_PREFIX /qt/qml
  QML_FILES ${vant_ui_qml}
  SOURCES ${vant_ui_cpp}
  DEPENDENCIES QtQuick)
target_include_directories(vant_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The type registrations include each header by its bare name.
foreach(dir theme widgets screens shell)
  target_include_directories(vant_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
endforeach()
target_link_libraries(vant_ui PUBLIC vant_paint vant_core Qt6::Quick Qt6::QuickControls2 Qt6::Widgets
  PRIVATE vant_warnings)
target_link_libraries(vant_uiplugin PRIVATE vant_warnings)

set(vant_font_files
  ${VANT_ASSETS_DIR}/fonts/JetBrainsMono_500Medium.ttf
  ${VANT_ASSETS_DIR}/fonts/JetBrainsMono_700Bold.ttf
  ${VANT_ASSETS_DIR}/fonts/Manrope_500Medium.ttf
  ${VANT_ASSETS_DIR}/fonts/Manrope_600SemiBold.ttf
  ${VANT_ASSETS_DIR}/fonts/Manrope_700Bold.ttf
  ${VANT_ASSETS_DIR}/fonts/Manrope_800ExtraBold.ttf
  ${VANT_ASSETS_DIR}/fonts/Syne_500Medium.ttf
  ${VANT_ASSETS_DIR}/fonts/Syne_600SemiBold.ttf
  ${VANT_ASSETS_DIR}/fonts/Syne_700Bold.ttf
  ${VANT_ASSETS_DIR}/fonts/Syne_800ExtraBold.ttf)
qt_add_resources(vant_ui "vant_fonts" PREFIX "/fonts" BASE ${VANT_ASSETS_DIR}/fonts FILES ${vant_font_files})

# The client executable.
qt_add_executable(vant main.cpp)
target_link_libraries(vant PRIVATE vant_ui vant_uiplugin vant_core vant_warnings)
add_dependencies(vant vant_tray_icon)
set_source_files_properties(${VANT_TRAY_ICON} PROPERTIES GENERATED TRUE)
qt_add_resources(vant "vant_tray_icon" PREFIX "/assets" BASE ${CMAKE_CURRENT_BINARY_DIR}/assets
  FILES ${VANT_TRAY_ICON})
# The installed layout keeps the icon file beside the executable, in its assets folder.
add_custom_command(TARGET vant POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:vant>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VANT_TRAY_ICON} $<TARGET_FILE_DIR:vant>/assets/tray_icon.ico)
set_target_properties(vant PROPERTIES WIN32_EXECUTABLE ON)
if(WIN32)
  # The installed layout keeps the icon file beside the executable, in its assets folder.
  install(TARGETS vant RUNTIME DESTINATION .)
  install(FILES ${VANT_TRAY_ICON} DESTINATION assets)
else()
  # /usr/bin/vant; the tray icon and the fonts come from the executable's own resources.
  include(GNUInstallDirs)
  install(TARGETS vant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The icon for the desktop's icon theme, drawn at build time by the same painter as the
  # tray icon: PNG images of the usual sizes and an SVG, in the hicolor theme's layout.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Svg)
  set(VANT_APP_ID app.vant.Vant)
  add_executable(vant_make_theme_icons widgets/icon_maker/make_theme_icons.cpp)
  target_link_libraries(vant_make_theme_icons PRIVATE vant_paint Qt6::Svg vant_warnings)
  set(VANT_THEME_ICONS ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
  add_custom_command(OUTPUT ${VANT_THEME_ICONS}/scalable/apps/${VANT_APP_ID}.svg
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VANT_THEME_ICONS}
    COMMAND vant_make_theme_icons ${VANT_THEME_ICONS} ${VANT_APP_ID}
    DEPENDS vant_make_theme_icons
    COMMENT "Drawing the theme icons")
  add_custom_target(vant_theme_icons ALL DEPENDS ${VANT_THEME_ICONS}/scalable/apps/${VANT_APP_ID}.svg)
  install(DIRECTORY ${VANT_THEME_ICONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
endif()
