# Unity builds (ORRERY_UNITY, off by default; scripts/test-all.sh switches it
# on for the sanitizer builds): each target's sources compile in batches of
# about ORRERY_UNITY_BATCH_SIZE files, one translation unit per batch, so the
# heavy headers (Asio, GoogleTest) are parsed and their templates instantiated
# once per batch instead of once per file. A build from scratch takes about
# half the CPU time; an edited file recompiles its whole batch, which is why
# incremental builds keep it off.
#
# A source's file-local names (anonymous namespace, `static`) are visible to
# the sources after it in its batch. Sources of one folder share a namespace
# and often a helper's name (`kLogTarget`), so the batches take every n-th
# source of the target's list, which spreads the files of one folder across
# batches. The few sources whose file-local names still clash with another of
# their batch compile on their own: a new clash shows as a "redefinition"
# error in a unity build only, and the fix is a line in the list below.
set(ORRERY_UNITY_ALONE
  src/bindings_java/ffi_channel.cc
  src/bindings_java/ffi_client.cc
  src/bindings_python/py_channel.cc
  src/bindings_python/py_channel_status.cc
  src/bindings_python/py_client.cc
  src/bindings_python/python_ffi.cc
  src/bindings_python/python_message_ack.cc
  src/bindings_python/utils.cc
  src/prod/security/vumo_token_manager.cc
  src/util/process_info_provider.cc
  testing/local_service/test_ca.cc
  tests/local_service/local_service_concurrency_test.cc
  tests/platform/prometheus_recorder_concurrency_test.cc
  tests/platform/runtime_task_test.cc
  tests/prod/channel/data_receiver_test.cc
  tests/prod/cv_client/cv_pipe_info_contracts_test.cc
  tests/prod/ingest_client_soak_test.cc
  tests/prod/metrics/metric_factory_test.cc
  tests/prod/security/encryptor_test.cc
  tests/prod/security/pat_manager_test.cc
  tests/prod/security/vumo_token_manager_test.cc
  tests/prod/storage/file_uploader_test.cc
  tests/prod/storage/storage_concurrency_test.cc
  tests/prod/storage/upload_retry_warn_test.cc
  tests/support/nghttpd_server.cc
  tests/util/process_info_concurrency_test.cc)

# orrery_unity_batches(TARGET): puts TARGET's C++ sources into batches.
function(orrery_unity_batches target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  set(batched)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(NOT relative IN_LIST ORRERY_UNITY_ALONE)
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(LENGTH sources count)
  math(EXPR groups "(${count} + ${ORRERY_UNITY_BATCH_SIZE} - 1) / ${ORRERY_UNITY_BATCH_SIZE}")
  # The n-th source of the whole list goes into batch n mod groups (a source
  # compiled alone keeps its place, so the others keep their batches).
  set(index 0)
  foreach(source IN LISTS sources)
    if(source IN_LIST batched)
      math(EXPR group "${index} % ${groups}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP ${target}_${group})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# orrery_unity_all(DIR): batches every C++ target defined in DIR and below.
function(orrery_unity_all dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      orrery_unity_batches(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    orrery_unity_all(${subdir})
  endforeach()
endfunction()
