# The transfer engine's sources. They build into the file-transfer plug-in and
# its test library (ft_session/CMakeLists.txt), beside the session objects
# they are called from and call back into.
set(FT_ENGINE_SOURCES
  dispatch/on_socket_packet.cpp
  engine_flags.cpp
  engine_random.cpp
  files/file.cpp
  files/move_ops.cpp
  files/path_ops.cpp
  files/tmp_cleanup.cpp
  flow/crc32.cpp
  flow/flow_control.cpp
  flow/rate_meter.cpp
  packets/packet_inflater.cpp
  packets/reason_codes.cpp
  packets/transfer_packets.cpp
  options/transfer_options.cpp
  recv/move_into_place.cpp
  recv/recv_end.cpp
  recv/recv_file.cpp
  recv/recv_start.cpp
  resume/file_digest.cpp
  resume/resume_exchange.cpp
  send/send_pump.cpp
  send/start_send.cpp
  status/dialogs.cpp
  status/status.cpp
  sync/sync_receive.cpp
  sync/sync_records.cpp
  transfer/ordered_executor.cpp
  transfer/transfer_impl.cpp
)
list(TRANSFORM FT_ENGINE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
