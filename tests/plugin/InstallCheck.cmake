# Runs the plug-ins' install step with HOME pointing at a scratch folder and checks that the
# VST3 and LV2 bundles arrive in ~/.vst3 and ~/.lv2 complete.
file(REMOVE_RECURSE "${HOME_DIR}")
file(MAKE_DIRECTORY "${HOME_DIR}")
set(ENV{HOME} "${HOME_DIR}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component plugins
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed: ${result}")
endif()
foreach(f
        .vst3/velmo.vst3/Contents/x86_64-linux/velmo.so
        .lv2/velmo.lv2/libvelmo.so
        .lv2/velmo.lv2/manifest.ttl
        .lv2/velmo.lv2/dsp.ttl)
    if(NOT EXISTS "${HOME_DIR}/${f}")
        message(FATAL_ERROR "missing after install: ~/${f}")
    endif()
endforeach()
file(READ "${HOME_DIR}/.lv2/velmo.lv2/manifest.ttl" manifest)
string(FIND "${manifest}" "<${LV2_URI}>" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the installed LV2 manifest does not name the plug-in's URI")
endif()
file(REMOVE_RECURSE "${HOME_DIR}")
