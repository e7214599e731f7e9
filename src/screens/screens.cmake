# The screens and panes: their logic (C++) and their QML, one QML module "Vant.Screens".
# The logic sits in screens/state and widgets/content (C++), the views in screens/views and
# widgets/content (QML); the views build on the components of the module "Vant".
# The client links vant_screensplugin and imports it with Q_IMPORT_QML_PLUGIN(Vant_ScreensPlugin).

set(vant_screens_cpp
  screens/state/auth_screen_state.h screens/state/auth_screen_state.cpp
  screens/state/desktop_shell_state.h screens/state/desktop_shell_state.cpp
  screens/state/onboarding_screen_state.h screens/state/onboarding_screen_state.cpp
  screens/state/paywall_content_state.h screens/state/paywall_content_state.cpp
  screens/state/screen_state.h screens/state/screen_state.cpp
  screens/state/settings_content_state.h screens/state/settings_content_state.cpp
  widgets/content/home_content_state.h widgets/content/home_content_state.cpp
  widgets/content/windows_vpn_controls_state.h widgets/content/windows_vpn_controls_state.cpp)
set(vant_screens_qml
  screens/views/AuthScreen.qml
  screens/views/DesktopShell.qml
  screens/views/HomeScreen.qml
  screens/views/LineIcon.qml
  screens/views/NavTile.qml
  screens/views/OnboardingScreen.qml
  screens/views/PaywallContent.qml
  screens/views/PaywallScreen.qml
  screens/views/SettingsContent.qml
  screens/views/SettingsScreen.qml
  screens/views/Sidebar.qml
  widgets/content/ConnectButton.qml
  widgets/content/GlowDisc.qml
  widgets/content/HomeContent.qml
  widgets/content/ProSubscriptionCard.qml
  widgets/content/StatusChip.qml
  widgets/content/WindowsVpnControls.qml)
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
