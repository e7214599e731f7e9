# The screens and panes: their logic (C++) and their QML, one QML module "Vant.Screens".
# The logic sits in screens/state and widgets/content (C++), the views in screens/views and
# widgets/content (QML); the views build on the components of the module "Vant".
# The client links vant_screensplugin and imports it with Q_IMPORT_QML_PLUGIN(Vant_ScreensPlugin).

file(GLOB vant_screens_cpp CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/screens/state/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/screens/state/*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/widgets/content/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/widgets/content/*.h)
file(GLOB vant_screens_qml CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/screens/views/*.qml ${CMAKE_CURRENT_SOURCE_DIR}/widgets/content/*.qml)
foreach(f IN LISTS vant_screens_qml)
  get_filename_component(n ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${n})
endforeach()

# Under the same QML output root as the module "Vant" (qml/Vant/Screens).
set(QT_QML_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml)
qt_add_library(vant_screens STATIC)
qt_add_qml_module(vant_screens
  URI Vant.Screens
  VERSION 1.0
  RESOURCE_PREFIX /qt/qml
  SOURCES ${vant_screens_cpp}
  QML_FILES ${vant_screens_qml}
  IMPORTS QtQuick QtQuick.Controls Vant
  DEPENDENCIES QtQuick)
target_include_directories(vant_screens PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/screens/state ${CMAKE_CURRENT_SOURCE_DIR}/widgets/content)
target_link_libraries(vant_screens PUBLIC vant_core Qt6::Quick Qt6::QuickControls2 QCoro6::Core PRIVATE vant_warnings)
target_link_libraries(vant_screensplugin PRIVATE vant_warnings)

# The client executable shows these screens.
if(TARGET vant)
  target_sources(vant PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/screens/app/import_screens_plugin.cpp)
  target_link_libraries(vant PRIVATE vant_screens vant_screensplugin)
endif()
