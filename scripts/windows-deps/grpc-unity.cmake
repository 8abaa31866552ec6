# Included by gRPC's own project() call (CMAKE_PROJECT_INCLUDE, see build_grpc): its sources compile
# in unity batches, about a quarter of the time file by file, less the files that define a name that
# another file of their batch defines too (the generated upb tables all do).
set(CMAKE_UNITY_BUILD ON)
file(GLOB_RECURSE _lxu_upb_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/src/core/ext/upb-generated/*.c
  ${CMAKE_CURRENT_SOURCE_DIR}/src/core/ext/upbdefs-generated/*.c)
set_source_files_properties(${_lxu_upb_sources}
  src/core/ext/filters/client_channel/lb_policy/weighted_target/weighted_target.cc
  src/core/ext/transport/chttp2/transport/bin_encoder.cc
  src/core/lib/security/credentials/alts/grpc_alts_credentials_server_options.cc
  src/core/tsi/local_transport_security.cc
  src/cpp/client/client_context.cc
  src/cpp/client/credentials_cc.cc
  src/cpp/common/completion_queue_cc.cc
  src/cpp/server/server_context.cc
  src/cpp/server/server_credentials.cc
  src/cpp/util/byte_buffer_cc.cc
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
