# How velmo builds with JUCE: the settings every target shares, the modules it compiles
# outside the plug-in, and the function that compiles them once into a library.

# The plug-in's LV2 URI (the plug-in, the package and the tests that find it by URI).
set(VELMO_LV2_URI "https://velmo.audio/plugins/velmo")

# JUCE settings every velmo target compiles with: the plug-in and its format wrappers, the
# panel, the renderer and the tests, so the processor and the panel compile the same way
# wherever they are built. Modal loops are allowed so tests can run the message loop for a
# while (MessageManager::runDispatchLoopUntil); the plug-in itself never runs one.
add_library(velmo_juce_settings INTERFACE)
target_compile_definitions(velmo_juce_settings INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1)

# The JUCE modules compiled outside the plug-in, each named once: the graphics and GUI set
# (the artwork tools and their tests), and the hosting set on top of it (plug-in hosting and
# audio files, for the renderer and the tests that load the built plug-ins).
set(VELMO_JUCE_GUI_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)
set(VELMO_JUCE_HOST_MODULES ${VELMO_JUCE_GUI_MODULES}
    juce_gui_extra juce_audio_basics juce_audio_formats juce_audio_processors)

# velmo_juce_library(<target> <module>...): the modules compiled once, without our warning
# flags, into a static library. Whoever links it gets JUCE's headers (as system headers, so
# our warnings stay ours) and the same module configuration, without compiling any module
# again.
function(velmo_juce_library target)
    add_library(${target} STATIC)
    list(TRANSFORM ARGN PREPEND juce:: OUTPUT_VARIABLE modules)
    list(TRANSFORM ARGN REPLACE "(.+)" "JUCE_MODULE_AVAILABLE_\\1=1" OUTPUT_VARIABLE available)
    target_link_libraries(${target}
        PRIVATE ${modules}
        PUBLIC juce::juce_recommended_config_flags velmo_juce_settings)
    target_compile_definitions(${target} PUBLIC JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 ${available})
    # JUCE's module targets define LINUX on the platforms they build it for; the library's
    # users see the same.
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_SYSTEM_NAME MATCHES ".*BSD")
        target_compile_definitions(${target} PUBLIC LINUX=1)
    endif()
    target_include_directories(${target} SYSTEM INTERFACE
        $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()
